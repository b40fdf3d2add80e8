// The administration's pipeline settings page in headless Chromium: it loads without console or
// content security policy problems, the browser's own check refuses a day count out of range,
// and saving a new day count from the form stores it and says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "httpclient.h"
#include "store/ci/stale_manual.h"
#include "support/browser.h"

namespace wendrix::server::testing {
namespace {

using std::chrono::hours;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(StaleBrowser, PipelineSettingsPage) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  Site site;
  auto ann = site.SignIn("ann", base::Now() + hours(24));
  Listening web(site.handler);

  auto started = wendrix::testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& b = **started;
  auto signedIn = wendrix::testing::SetSessionCookie(b, web.URL("/healthz"), ann.ID);
  ASSERT_TRUE(signedIn) << signedIn.error().Text();

  auto problems = b.Load(web.URL("/admin/pipelines"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  EXPECT_EQ(*b.Eval("document.querySelector('h1').textContent"), "\"Stale manual jobs\"");
  EXPECT_EQ(*b.Eval("document.getElementById('stale-days').value"), "\"7\"");
  EXPECT_EQ(*b.Eval("document.querySelector('.admintabs .on').textContent"), "\"Pipelines\"");
  EXPECT_EQ(*b.Eval("document.querySelectorAll('[style]').length"), "0");
  auto shot = b.CapturePNG();
  ASSERT_TRUE(shot) << shot.error().Text();
  (void)base::WriteFileAtomic("adminpipelines.png", *shot, 0644);

  // The browser's own check keeps a value out of range from being sent.
  ASSERT_TRUE(b.Eval("document.getElementById('stale-days').value = '4000'"));
  EXPECT_EQ(*b.Eval("document.querySelector('.stale-form').checkValidity()"), "false");

  ASSERT_TRUE(b.Eval("document.getElementById('stale-days').value = '21'"));
  problems = b.Click(".stale-form button[type=submit]");
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  EXPECT_EQ(*b.Eval("location.pathname"), "\"/admin/pipelines\"");
  EXPECT_THAT(*b.Eval("document.querySelector('.flash-notice').textContent"), HasSubstr("Saved"));
  EXPECT_EQ(*b.Eval("document.getElementById('stale-days').value"), "\"21\"");
  auto days = store::StaleManualDays(site.Store(), Ctx());
  ASSERT_TRUE(days) << days.error().Text();
  EXPECT_EQ(*days, 21);
}

}  // namespace
}  // namespace wendrix::server::testing
