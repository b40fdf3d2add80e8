// The issue pages in headless Chromium against the real wendrix serve, with a webhook receiver:
// a reporter files an issue from the repository's Default template, ticks a task box, comments
// a quick action, closes and reopens; the receiver sees each event once, and nothing for a
// second close or a deletion. The outbound guard refuses loopback, so the test runs inside
// namespaces of its own (support/netns.h), where the receiver has a documentation address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "gitsite.h"
#include "store/issues.h"
#include "store/webhooks.h"
#include "support/browser.h"
#include "support/gitfixture.h"
#include "support/netns.h"

namespace wendrix::e2e {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(IssuePagesE2E, FilingInTheBrowser) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "/usr/bin/chromium is missing";
  if (!testing::InPrivateNetwork()) return;
  testing::Receiver hooks("203.0.113.7:0");
  GitSite site;
  store::User ann = site.User("ann");
  store::User rita = site.User("rita");
  store::User mark = site.User("mark");
  auto made = store::CreateRepo(*site.db, Ctx(), store::RepoOwner::kUser, ann.ID, "garden", "",
                                "main", "public");
  ASSERT_TRUE(made) << made.error().Text();
  const store::Repo repo = *made;
  site.Member(repo, "rita", "reporter");
  site.Member(repo, "mark", "maintainer");
  ASSERT_TRUE(store::UpsertLabel(*site.db, Ctx(), repo.ID, "bug", "#d73a4a"));
  ASSERT_TRUE(store::UpsertLabel(*site.db, Ctx(), repo.ID, "night", "#111111"));
  ASSERT_TRUE(store::UpsertLabel(*site.db, Ctx(), repo.ID, "sun", "#ffee00"));
  testing::RepoBuilder work(site.dir.Sub("work"));
  work.Write(".wendrix/issue_templates/Default.md",
             "## Steps\n\n- [ ] reproduce it\n- [ ] fix it\n- [ ] ship it\n");
  work.Commit("issue template", 1700000000);
  work.Bare(site.Bare(repo));
  store::Webhook h;
  h.Scope = store::ScopeKind::kRepo;
  h.ScopeID = repo.ID;
  h.Name = "receiver";
  h.URLTemplate = hooks.URL("203.0.113.7", "/garden");
  h.Events = {"issue"};
  ASSERT_TRUE(store::CreateWebhook(*site.db, Ctx(), h));
  site.Start();

  auto started = testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::Browser& b = **started;
  const WebSession session = SessionOf(site, rita);
  ASSERT_TRUE(testing::SetSessionCookie(b, site.URL("/healthz"),
                                        session.cookie.substr(session.cookie.find('=') + 1)));
  auto clean = [](const Result<std::vector<std::string>>& problems, const std::string& what) {
    ASSERT_TRUE(problems) << what << ": " << problems.error().Text();
    EXPECT_TRUE(problems->empty()) << what << ": " << base::Join(*problems, "\n");
  };
  auto eval = [&](const std::string& js) {
    auto v = b.Eval(js);
    EXPECT_TRUE(v) << js << ": " << (v ? "" : v.error().Text());
    return v ? *v : std::string();
  };
  const std::string shots = ::testing::TempDir();
  auto shoot = [&](const std::string& name) {
    for (int width : {1400, 700}) {
      ASSERT_TRUE(b.SetViewport(width, 900));
      auto png = b.CapturePNG();
      ASSERT_TRUE(png) << png.error().Text();
      EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
      (void)base::WriteFileAtomic(shots + "/" + name + "-" + std::to_string(width) + ".png", *png,
                                  0644);
      // Nothing is wider than the window.
      EXPECT_EQ(eval("document.documentElement.scrollWidth <= window.innerWidth"), "true")
          << name << " at " << width;
    }
  };

  // The form opens with the Default template, which the picker shows as chosen.
  clean(b.Load(site.URL("/ann/garden/-/issues/new")), "new-issue form");
  EXPECT_EQ(eval("document.querySelector('textarea[name=description]').value"),
            "\"## Steps\\n\\n- [ ] reproduce it\\n- [ ] fix it\\n- [ ] ship it\\n\"");
  EXPECT_EQ(eval("document.querySelector('select[name=template]').value"), "\"Default\"");
  // The preview tab shows the rendered text with its task count.
  eval("document.querySelector('[data-md-tab=preview]').click(); true");
  std::string preview;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline && preview.find("0 of 3") == std::string::npos;)
    preview = eval("document.querySelector('[data-md-preview]').textContent");
  EXPECT_THAT(preview, HasSubstr("0 of 3 tasks completed"));
  shoot("issue-new");
  eval("document.querySelector('[data-md-tab=write]').click(); true");
  eval("document.querySelector('input[name=title]').value = 'Gate <b>squeaks</b>'; true");
  clean(b.Click("form.issueform button[type=submit]"), "issue created");
  EXPECT_EQ(eval("location.pathname"), "\"/ann/garden/-/issues/1\"");
  EXPECT_EQ(eval("document.querySelector('.flash-notice').textContent"), "\"Issue created.\"");
  EXPECT_EQ(eval("document.querySelector('h1').textContent"), "\"#1 Gate <b>squeaks</b>\"");

  // Ticking the first box stores it and shows it ticked.
  clean(b.Click(".issuebody form.taskform button"), "first box ticked");
  EXPECT_EQ(eval("document.querySelectorAll('.issuebody .taskbox.on').length"), "1");
  auto stored = store::IssueByNumber(*site.db, Ctx(), repo.ID, 1);
  ASSERT_TRUE(stored);
  EXPECT_THAT(stored->Description, HasSubstr("- [x] reproduce it"));

  eval(
      "document.querySelector('.issuecomment textarea[name=body]').value = "
      "'/label ~bug ~night ~sun'; true");
  clean(b.Click(".issuecomment button[type=submit]"), "quick action");
  EXPECT_EQ(eval("document.querySelector('.flash-notice').textContent"), "\"Issue updated.\"");
  EXPECT_EQ(eval("document.querySelector('.issuefacts .lab').textContent"), "\"bug\"");
  shoot("issue");
  // Every label chip's text contrasts with its colour by at least 4.5 to 1: light text on the
  // dark label, dark text on the light one.
  EXPECT_EQ(eval(R"(Array.from(document.querySelectorAll('.issuefacts .lab')).map(function (e) {
    var rgb = function (c) { return c.match(/\d+/g).slice(0, 3).map(function (v) {
      v = v / 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }); };
    var lum = function (c) { var x = rgb(c); return 0.2126 * x[0] + 0.7152 * x[1] + 0.0722 * x[2]; };
    var s = getComputedStyle(e), a = lum(s.color), b = lum(s.backgroundColor);
    var ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    return e.textContent + (ratio >= 4.5 ? ' ok ' : ' poor ') + s.color;
  }).join(', '))"),
            "\"bug ok rgb(0, 0, 0), night ok rgb(255, 255, 255), sun ok rgb(0, 0, 0)\"");
  clean(b.Click(".issueactions input[value=close] + button"), "closed");
  EXPECT_EQ(eval("document.querySelector('.flash-notice').textContent"), "\"Issue closed.\"");
  // A second close, as a stale page would send it.
  CurlAnswer again = Curl(site.URL("/ann/garden/-/issues/1"),
                          {"-b", session.cookie, "--data", "action=close&csrf=" + session.csrf});
  EXPECT_EQ(again.code, 303);
  clean(b.Click(".issueactions input[value=reopen] + button"), "reopened");
  EXPECT_EQ(eval("document.querySelector('.flash-notice').textContent"), "\"Issue reopened.\"");
  clean(b.Load(site.URL("/ann/garden/-/issues?state=all")), "issue list");
  EXPECT_EQ(eval("document.querySelectorAll('.flowrow').length"), "1");
  shoot("issues");
  CurlAnswer gone = PostForm(site, mark, "/ann/garden/-/issues/1", {{"action", "delete"}});
  EXPECT_EQ(gone.code, 303);
  EXPECT_FALSE(store::IssueByNumber(*site.db, Ctx(), repo.ID, 1));

  // The events reach the receiver after the answers, in the order raised: a second close
  // would have come before the reopening.
  ASSERT_TRUE(testing::WaitFor([&] { return hooks.Hits() >= 5; }, std::chrono::seconds(60)));
  std::vector<std::string> seen;
  for (const testing::Seen& s : hooks.Requests()) {
    json p = json::parse(s.body, nullptr, false);
    seen.push_back(p.is_object() ? p.value("event_name", "?") : "?");
  }
  EXPECT_THAT(seen, ElementsAre("issue_opened", "issue_updated", "issue_updated", "issue_closed",
                                "issue_reopened"));
}

}  // namespace
}  // namespace wendrix::e2e
