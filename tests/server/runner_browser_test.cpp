// The built-in runner's panel in headless Chromium, wide and narrow: it loads without console
// or content security policy problems, nothing sticks out of the window, and a tip opens from
// the keyboard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient.h"
#include "runner/runner.h"
#include "server/ci/ci_area.h"
#include "store/ci/runners.h"
#include "support/browser.h"

namespace wendrix::server::testing {
namespace {

using ::testing::IsEmpty;

// Opens the runner's admin page of a listening site in Chromium at two widths, then opens a tip by
// keyboard. A started job and a registered shared runner are in place before the first load, so
// the page has content to lay out. The browser carries the session cookie of a user made
// administrator beforehand. Without Chromium the test is skipped.
TEST(RunnerBrowser, ThePanelWideAndNarrow) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  wendrix::testing::TempDir dir;
  Site site({.storage = dir.path()});
  site.srv.StateDir = dir.Sub("state");
  auto ci = std::make_shared<runner::Runner>();
  ci->Store = &site.Store();
  ci->Jobs = std::make_shared<runnercfg::Tracker>();
  runnercfg::JobInfo j;
  j.ID = 12;
  j.Name = "build with a rather long name";
  j.Project = "ann/app";
  j.Pipeline = 3;
  // Eighty letters without a space offer no place to break the line, which puts the sideways
  // scroll check to the test.
  j.Image = std::string(80, 'i');
  ci->Jobs->Start(j);
  ciArea(site.srv).Runner = ci;
  auto root = site.SignIn("root", base::Now() + std::chrono::hours(24));
  // There is no WHERE, so it changes all users present at this point; it has to come after SignIn
  // to include root.
  ASSERT_TRUE(site.Store().Exec(Ctx(), "UPDATE users SET instance_admin = 1"));
  auto reg = store::CreateRunnerRegToken(site.Store(), Ctx(), store::RunnerOwner::kGlobal, 0, 1);
  ASSERT_TRUE(store::RegisterRunner(site.Store(), Ctx(), *reg, "shared", "v1"));
  Listening web(site.handler);

  auto started = wendrix::testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& b = **started;
  ASSERT_TRUE(wendrix::testing::SetSessionCookie(b, web.URL("/healthz"), root.ID));
  for (int width : {1400, 700}) {
    ASSERT_TRUE(b.SetViewport(width, 900));
    auto problems = b.Load(web.URL("/admin/runner"));
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_THAT(*problems, IsEmpty()) << width;
    EXPECT_EQ(*b.Eval("document.querySelectorAll('.rui-card').length"), "3");
    EXPECT_EQ(*b.Eval("document.documentElement.scrollWidth <= window.innerWidth"), "true")
        << width << " px: the page scrolls sideways";
    auto shot = b.CapturePNG();
    ASSERT_TRUE(shot);
    (void)base::WriteFileAtomic("adminrunner-" + std::to_string(width) + ".png", *shot, 0644);
  }
  // The expression yields the aria-expanded attribute only if the tip has the class open, and
  // false otherwise. The attribute is a string, so its result arrives in quotes, unlike the plain
  // boolean of the width check.
  EXPECT_EQ(*b.Eval("(() => { const i = document.querySelector('#settings .tip-i'); i.focus();"
                    " i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
                    " return i.closest('.tip').classList.contains('open') &&"
                    " i.getAttribute('aria-expanded'); })()"),
            "\"true\"");
}

}  // namespace
}  // namespace wendrix::server::testing
