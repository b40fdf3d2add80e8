// Refused forms in headless Chromium: a new issue refused for a quick action on a label that does
// not exist, and a new webhook refused for want of an event and then for its branch filter, come
// back with the error and everything that was typed, chosen and ticked; the page scripts work on
// the form as it comes back; loading the page again gives the empty form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "authored_repo.h"
#include "base/strings.h"
#include "httpclient.h"
#include "support/browser.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

class DraftBrowser {
 public:
  explicit DraftBrowser(wendrix::testing::Browser& b) : b_(b) {}

  std::string Eval(const std::string& js) {
    auto v = b_.Eval(js);
    EXPECT_TRUE(v) << js << ": " << (v ? "" : v.error().Text());
    return v ? *v : std::string();
  }
  void Clean(const Result<std::vector<std::string>>& problems, const std::string& what) {
    ASSERT_TRUE(problems) << what << ": " << problems.error().Text();
    EXPECT_TRUE(problems->empty()) << what << ": " << base::Join(*problems, "\n");
  }

 private:
  wendrix::testing::Browser& b_;
};

TEST(FormDraftsBrowser, IssueAndWebhookFormsComeBackFilledIn) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  AuthoredRepo repo;
  ASSERT_TRUE(base::MakeDirs(repo.site.dir.Sub("work/.wendrix/issue_templates"), 0755));
  repo.Commit("Ann", "ann@example.test", ".wendrix/issue_templates/Bug.md", "## What broke");
  repo.Commit("Ann", "ann@example.test", ".wendrix/issue_templates/Idea.md", "## The idea");

  Listening web([&](http::ResponseWriter& w, http::Request& r) { repo.site.site->handler(w, r); });
  auto started = wendrix::testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& b = **started;
  DraftBrowser d(b);
  ASSERT_TRUE(wendrix::testing::SetSessionCookie(b, web.URL("/healthz"), repo.ann.ID));

  // The template Bug chosen in the picker, a title and a description with a quick action for a
  // label the repository does not have, the box ticked.
  d.Clean(b.Load(web.URL("/ann/web/-/issues/new?template=Bug")), "new-issue form");
  EXPECT_EQ(d.Eval("document.querySelector('select[name=template]').value"), "\"Bug\"");
  d.Eval(R"(
    document.querySelector('input[name=title]').value = 'Gate <b>squeaks</b>';
    document.querySelector('textarea[name=description]').value += '\nIt squeaks.\n/label ~bug\n';
    document.querySelector('input[name=confidential]').checked = true; true)");
  d.Clean(b.Click("form.issueform button[type=submit]"), "refused issue");
  EXPECT_EQ(d.Eval("location.pathname"), "\"/ann/web/-/issues/new\"");
  EXPECT_EQ(d.Eval("document.querySelector('.flash-error').textContent"), "\"unknown label bug\"");
  EXPECT_EQ(d.Eval("document.querySelector('input[name=title]').value"), "\"Gate <b>squeaks</b>\"");
  EXPECT_EQ(d.Eval("document.querySelector('textarea[name=description]').value"),
            "\"## What broke\\n\\nIt squeaks.\\n/label ~bug\\n\"");
  EXPECT_EQ(d.Eval("document.querySelector('select[name=template]').value"), "\"Bug\"");
  EXPECT_EQ(d.Eval("document.querySelector('input[name=confidential]').checked"), "true");
  // The preview of the box works on the text that came back.
  d.Eval("document.querySelector('[data-md-tab=preview]').click(); true");
  EXPECT_TRUE(wendrix::testing::WaitFor(
      [&] {
        return d.Eval("document.querySelector('[data-md-preview]').textContent")
                   .find("It squeaks.") != std::string::npos;
      },
      std::chrono::seconds(20)));
  // Shown once: the page loaded again is the plain form, without the error.
  d.Clean(b.Load(web.URL("/ann/web/-/issues/new")), "new-issue form again");
  EXPECT_EQ(d.Eval("document.querySelector('input[name=title]').value"), "\"\"");
  EXPECT_EQ(d.Eval("document.querySelector('textarea[name=description]').value"), "\"\"");
  EXPECT_EQ(d.Eval("document.querySelector('select[name=template]').value"), "\"\"");
  EXPECT_EQ(d.Eval("document.querySelector('input[name=confidential]').checked"), "false");
  EXPECT_EQ(d.Eval("document.querySelectorAll('.flash-error').length"), "0");

  // A Discord webhook without an event: the preset, its inputs and the filter come back, and
  // the form script shows the Discord inputs.
  const std::string hooks = web.URL("/ann/web/-/settings?tab=webhooks");
  d.Clean(b.Load(hooks), "webhook form");
  d.Eval(R"(
    const f = document.querySelector('form.wh');
    f.querySelector('input[name=name]').value = 'Team chat';
    const preset = f.querySelector('select[name=preset]');
    preset.value = 'discord';
    preset.dispatchEvent(new Event('change'));
    f.querySelector('.for-discord input[name=url]').value = 'https://discord.example/api/webhooks/7/x';
    f.querySelector('.for-discord input[name=username]').value = 'Wendrix bot';
    f.querySelector('input[name=branch_filter]').value = 'release/*'; true)");
  d.Clean(b.Click("form.wh button[type=submit]"), "webhook without events");
  EXPECT_EQ(d.Eval("location.pathname + location.search"), "\"/ann/web/-/settings?tab=webhooks\"");
  EXPECT_EQ(d.Eval("document.querySelector('.flash-error').textContent"),
            "\"choose at least one event\"");
  EXPECT_EQ(d.Eval("document.querySelector('form.wh select[name=preset]').value"), "\"discord\"");
  EXPECT_EQ(d.Eval("document.querySelector('form.wh').dataset.preset"), "\"discord\"");
  EXPECT_EQ(d.Eval("document.querySelector('form.wh input[name=name]').value"), "\"Team chat\"");
  EXPECT_EQ(d.Eval("document.querySelector('.for-discord input[name=url]').disabled"), "false");
  EXPECT_EQ(d.Eval("document.querySelector('.for-discord input[name=url]').value"),
            "\"https://discord.example/api/webhooks/7/x\"");
  EXPECT_EQ(d.Eval("document.querySelector('.for-discord input[name=username]').value"),
            "\"Wendrix bot\"");
  EXPECT_EQ(d.Eval("document.querySelector('form.wh input[name=branch_filter]').value"),
            "\"release/*\"");

  // Events ticked now, but a filter that does not compile: the ticked boxes come back too.
  d.Eval(R"(
    const f = document.querySelector('form.wh');
    f.querySelector('input[name=event_push]').checked = true;
    f.querySelector('input[name=event_issue_closed]').checked = true;
    f.querySelector('input[name=branch_filter]').value = 're:('; true)");
  d.Clean(b.Click("form.wh button[type=submit]"), "webhook with a bad filter");
  EXPECT_EQ(d.Eval("document.querySelectorAll('.flash-error').length"), "1");
  EXPECT_EQ(d.Eval("[...document.querySelectorAll('form.wh .eventgrid input:checked')]"
                   ".map(e => e.name).join()"),
            "\"event_push,event_issue_closed\"");
  EXPECT_EQ(d.Eval("document.querySelector('form.wh input[name=branch_filter]').value"),
            "\"re:(\"");
  EXPECT_EQ(d.Eval("document.querySelector('.for-discord input[name=url]').value"),
            "\"https://discord.example/api/webhooks/7/x\"");
  // What comes back posts as it was sent: fixing the filter saves the webhook.
  d.Eval("document.querySelector('form.wh input[name=branch_filter]').value = 'main'; true");
  d.Clean(b.Click("form.wh button[type=submit]"), "webhook saved");
  EXPECT_EQ(d.Eval("document.querySelector('.flash-notice').textContent"), "\"Webhook saved\"");
  EXPECT_EQ(d.Eval("document.querySelector('.hooktable').textContent.includes('Team chat')"),
            "true");
  // And the form is empty again.
  EXPECT_EQ(d.Eval("document.querySelector('form.wh input[name=name]').value"), "\"\"");
  EXPECT_EQ(d.Eval("document.querySelector('form.wh select[name=preset]').value"), "\"custom\"");
  EXPECT_EQ(d.Eval("document.querySelectorAll('form.wh .eventgrid input:checked').length"), "0");
}

}  // namespace
}  // namespace wendrix::server::testing
