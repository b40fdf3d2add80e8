// The setup page and the administrators page in headless Chromium: both load without console
// or content security policy problems, the usage bar is drawn without inline style, and
// granting the flag asks first in the page's own dialog, then goes through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "httpclient.h"
#include "store/users.h"
#include "support/browser.h"

namespace wendrix::server::testing {
namespace {

using std::chrono::hours;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(SetupBrowser, SetupAndAdministratorsPages) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  wendrix::testing::TempDir dir;
  Site site({.storage = ""});
  Volume vol(dir.Sub("vol"));
  if (!vol.ok()) GTEST_SKIP() << "no volume with 1 GiB free";
  site.srv.StateDir = vol.Sub("state");
  const std::string data = vol.Sub("data");
  auto ann = site.SignIn("ann", base::Now() + hours(24));
  (void)site.SignIn("bob", base::Now() + hours(24));
  Listening web(site.handler);

  auto started = wendrix::testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& b = **started;
  auto signedIn = wendrix::testing::SetSessionCookie(b, web.URL("/healthz"), ann.ID);
  ASSERT_TRUE(signedIn) << signedIn.error().Text();
  // No storage yet: "/" leads to the setup page, which asks for a path.
  auto problems = b.Load(web.URL("/"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  EXPECT_EQ(*b.Eval("location.pathname"), "\"/setup\"");
  EXPECT_EQ(*b.Eval("document.querySelector('h1').textContent"), "\"Choose storage\"");

  // Saving a path from the form leads home; the setup page then shows the disk with its bar.
  ASSERT_TRUE(b.Eval("document.getElementById('setup-path').value = '" + data + "'"));
  problems = b.Click(".setup-form button[type=submit]");
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_EQ(*b.Eval("location.pathname"), "\"/\"");
  // The home page is not part of this test's site; nothing else may go wrong.
  for (const std::string& p : *problems)
    EXPECT_THAT(p, HasSubstr("404 (Not Found) " + web.URL("/")));
  EXPECT_EQ(site.srv.StoragePath(), data);
  problems = b.Load(web.URL("/setup"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  EXPECT_EQ(*b.Eval("document.querySelector('h1').textContent"), "\"Storage path\"");
  EXPECT_EQ(*b.Eval("document.querySelectorAll('[style]').length"), "0");
  // The bar is drawn: the track spans the bar, the fill its share of it.
  auto widths = b.Eval(
      "(() => { const t = document.querySelector('.diskbar-track').getBoundingClientRect();"
      " const f = document.querySelector('.diskbar-fill').getBoundingClientRect();"
      " const p = +document.querySelector('.diskbar-fill').getAttribute('width');"
      " return t.width > 100 && Math.abs(f.width - t.width * p / 100) < 2; })()");
  ASSERT_TRUE(widths) << widths.error().Text();
  EXPECT_EQ(*widths, "true");
  auto shot = b.CapturePNG();
  ASSERT_TRUE(shot) << shot.error().Text();
  (void)base::WriteFileAtomic("setup.png", *shot, 0644);

  // The administrators page; granting asks in the page's dialog before it is sent.
  problems = b.Load(web.URL("/admin"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  EXPECT_EQ(*b.Eval("location.pathname"), "\"/admin/users\"");
  shot = b.CapturePNG();
  ASSERT_TRUE(shot) << shot.error().Text();
  (void)base::WriteFileAtomic("adminusers.png", *shot, 0644);
  ASSERT_TRUE(b.Eval("document.querySelector('.adminusers form button').click()"));
  EXPECT_EQ(*b.Eval("document.querySelector('dialog.modal').open"), "true");
  EXPECT_EQ(*b.Eval("document.querySelector('.modal-question').textContent"),
            "\"Make bob an admin? They can then manage the whole site.\"");
  auto bob = store::UserByUsername(site.Store(), Ctx(), "bob");
  EXPECT_FALSE(bob->InstanceAdmin) << "nothing is sent before the question is answered";
  problems = b.Click("dialog.modal .modal-actions .button:not(.secondary)");
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  EXPECT_THAT(*b.Eval("document.querySelector('.flash-notice').textContent"),
              HasSubstr("bob is now an admin."));
  EXPECT_TRUE(store::UserByUsername(site.Store(), Ctx(), "bob")->InstanceAdmin);
}

}  // namespace
}  // namespace wendrix::server::testing
