// Refused forms in headless Chromium, as a person meets them: the general settings form of a
// private repository, sent public with a day count past the range ("1e4", sent past the
// browser's own check as a script or an older browser would), comes back with the error and
// what was typed while the repository stays private and unchanged; the form to a fork's upstream is
// offered only to who may open a request there (anyone else reads why), and a refused one (the role
// taken away, the target branch deleted meanwhile) comes back to the fork's page with the error and
// what was typed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "authored_repo.h"
#include "base/strings.h"
#include "httpclient.h"
#include "store/members.h"
#include "store/merge_requests.h"
#include "store/repo_stale.h"
#include "support/browser.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

class RefusedInBrowser {
 public:
  explicit RefusedInBrowser(wendrix::testing::Browser& b) : b_(b) {}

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

TEST(RefusedFormsBrowser, RepositorySettingsChangeNothing) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  CreateSite site;
  auto ann = site.As("ann");
  ASSERT_EQ(site.Post(&ann, "/new/repo",
                      {{"name", "app"}, {"visibility", "private"}, {"description", "As it was"}})
                ->Code(),
            303);
  auto repo = store::RepoByPath(site.st(), Ctx(), "ann", "app");
  ASSERT_TRUE(repo);
  ASSERT_EQ(site.Get(nullptr, "/ann/app")->Code(), 404);

  Listening web([&](http::ResponseWriter& w, http::Request& r) { site.site->handler(w, r); });
  auto started = wendrix::testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& b = **started;
  RefusedInBrowser d(b);
  ASSERT_TRUE(wendrix::testing::SetSessionCookie(b, web.URL("/healthz"), ann.ID));

  // Public chosen, the description changed, CI paused, and a day count in exponent form past
  // the range: ten thousand, which the browser's own check would stop, so the form is sent
  // without it.
  const std::string form = "document.querySelector('form[action=\"/ann/app/-/settings\"]')";
  d.Clean(b.Load(web.URL("/ann/app/-/settings")), "settings page");
  d.Eval(form + ".querySelector('[name=description]').value = 'Changed <b>now</b>';" + form +
         ".querySelector('[name=visibility]').value = 'public';" + form +
         ".querySelector('[name=ci_paused]').checked = true;" + form +
         ".querySelector('[name=stale_manual_days]').value = '1e4';" + form +
         ".noValidate = true; true");
  ASSERT_EQ(d.Eval(form + ".querySelector('[name=stale_manual_days]').value"), "\"1e4\"");
  d.Clean(b.Click("form[action=\"/ann/app/-/settings\"] button[type=submit]"), "refused save");

  EXPECT_EQ(d.Eval("location.pathname"), "\"/ann/app/-/settings\"");
  EXPECT_EQ(d.Eval("document.querySelector('.flash-error').textContent"),
            "\"enter a number of days from 0 to 3650 (empty in a project = use the instance "
            "setting)\"");
  EXPECT_EQ(d.Eval("document.querySelectorAll('.flash-notice').length"), "0");
  // What was typed is back in the form.
  EXPECT_EQ(d.Eval(form + ".querySelector('[name=description]').value"), "\"Changed <b>now</b>\"");
  EXPECT_EQ(d.Eval(form + ".querySelector('[name=visibility]').value"), "\"public\"");
  EXPECT_EQ(d.Eval(form + ".querySelector('[name=ci_paused]').checked"), "true");
  EXPECT_EQ(d.Eval(form + ".querySelector('[name=stale_manual_days]').value"), "\"1e4\"");
  // And nothing of it was saved: the repository is as private as before.
  auto after = store::RepoByID(site.st(), Ctx(), repo->ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Visibility, "private");
  EXPECT_EQ(after->Description, "As it was");
  EXPECT_FALSE(after->CIPaused);
  EXPECT_EQ(*store::RepoStaleManualDays(site.st(), Ctx(), repo->ID), -1);
  EXPECT_EQ(site.Get(nullptr, "/ann/app")->Code(), 404);

  // The same form with a day count the server takes saves all of it.
  d.Eval(form + ".querySelector('[name=stale_manual_days]').value = '12'; true");
  d.Clean(b.Click("form[action=\"/ann/app/-/settings\"] button[type=submit]"), "saved");
  EXPECT_EQ(d.Eval("document.querySelector('.flash-notice').textContent"), "\"Saved\"");
  after = store::RepoByID(site.st(), Ctx(), repo->ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Visibility, "public");
  EXPECT_EQ(after->Description, "Changed <b>now</b>");
  EXPECT_TRUE(after->CIPaused);
  EXPECT_EQ(*store::RepoStaleManualDays(site.st(), Ctx(), repo->ID), 12);
  EXPECT_EQ(site.Get(nullptr, "/ann/app")->Code(), 200);
}

TEST(RefusedFormsBrowser, UpstreamMergeRequestForm) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  AuthoredRepo repo;  // ann's public ann/web.
  repo.Commit("Ann", "ann@example.test", "README.md", "Hello");
  CreateSite& site = repo.site;
  ASSERT_EQ(site.Post(&repo.ann, "/ann/web/-/branches", {{"name", "next"}})->Code(), 303);
  auto bob = site.As("bob");
  auto forked = site.Post(&bob, "/ann/web/-/fork", {{"namespace", ""}, {"name", "web"}});
  ASSERT_EQ(forked->Code(), 303);
  ASSERT_EQ(forked->SentHeaders().Get("Location"), "/bob/web");
  auto setRole = [&](const char* role) {
    ASSERT_TRUE(
        store::SetMember(site.st(), Ctx(), store::ScopeKind::kRepo, repo.repo.ID, "bob", role));
  };

  Listening web([&](http::ResponseWriter& w, http::Request& r) { site.site->handler(w, r); });
  auto started = wendrix::testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& b = **started;
  RefusedInBrowser d(b);
  ASSERT_TRUE(wendrix::testing::SetSessionCookie(b, web.URL("/healthz"), bob.ID));
  const std::string page = web.URL("/bob/web/-/merge-requests/new");
  const std::string why =
      "\"You need the Developer or Maintainer role in ann/web to open a merge request there.\"";

  // bob reads the public upstream but has no role there: no form, and the page says why.
  d.Clean(b.Load(page), "fork page without a role upstream");
  EXPECT_EQ(d.Eval("document.querySelector('.forkmr h2').textContent"),
            "\"Merge request to upstream ann/web\"");
  EXPECT_EQ(d.Eval("document.querySelector('[data-fork-mr-why]').textContent"), why);
  EXPECT_EQ(d.Eval("document.querySelectorAll('[data-fork-mr]').length"), "0");

  // As a developer there he gets the form; he types into it, and loses the role before he
  // sends it.
  setRole("developer");
  const std::string main = repo.repo.DefaultBranch;
  auto fill = [&](const std::string& target) {
    d.Clean(b.Load(page), "fork page with the form");
    EXPECT_EQ(d.Eval("document.querySelectorAll('[data-fork-mr-why]').length"), "0");
    EXPECT_EQ(d.Eval("document.querySelector('[data-fork-mr] button[type=submit]').disabled"),
              "false");
    d.Eval(
        "{ const f = document.querySelector('[data-fork-mr]');"
        "f.querySelector('[name=target]').value = '" +
        target +
        "';"
        "f.querySelector('[name=title]').value = 'From <i>bob</i>';"
        "f.querySelector('[name=description]').value = 'Typed words';"
        "f.querySelector('[name=draft]').checked = true; } true");
    EXPECT_EQ(d.Eval("document.querySelector('[data-fork-mr] [name=target]').value"),
              "\"" + target + "\"");
  };
  auto typedBack = [&](const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(d.Eval("location.pathname"), "\"/bob/web/-/merge-requests/new\"");
    const std::string f = "document.querySelector('[data-fork-mr]')";
    EXPECT_EQ(d.Eval(f + ".querySelector('[name=title]').value"), "\"From <i>bob</i>\"");
    EXPECT_EQ(d.Eval(f + ".querySelector('[name=description]').value"), "\"Typed words\"");
    EXPECT_EQ(d.Eval(f + ".querySelector('[name=draft]').checked"), "true");
  };
  fill(main);
  setRole("reporter");
  d.Clean(b.Click("[data-fork-mr] button[type=submit]"), "refused for the role");
  EXPECT_EQ(d.Eval("document.querySelector('.flash-error').textContent"),
            "\"you need the role that may open merge requests in the upstream repository\"");
  typedBack("role taken away");
  // The form came back only to give the text back: it says why and cannot be sent again.
  EXPECT_EQ(d.Eval("document.querySelector('[data-fork-mr] [data-fork-mr-why]').textContent"), why);
  EXPECT_EQ(d.Eval("document.querySelector('[data-fork-mr] button[type=submit]').disabled"),
            "true");
  // Once: loaded again, the page only says why.
  d.Clean(b.Load(page), "fork page loaded again");
  EXPECT_EQ(d.Eval("document.querySelectorAll('[data-fork-mr]').length"), "0");
  EXPECT_EQ(d.Eval("document.querySelector('[data-fork-mr-why]').textContent"), why);

  // The target branch deleted while he types: back with the error, the form still his to send.
  setRole("developer");
  fill("next");
  ASSERT_EQ(
      site.Post(&repo.ann, "/ann/web/-/branches/delete", {{"name", "next"}, {"confirm", "next"}})
          ->Code(),
      303);
  d.Clean(b.Click("[data-fork-mr] button[type=submit]"), "refused for the branch");
  EXPECT_EQ(d.Eval("document.querySelector('.flash-error').textContent"),
            "\"branch next does not exist in upstream\"");
  typedBack("branch deleted");
  EXPECT_EQ(d.Eval("document.querySelector('[data-fork-mr] button[type=submit]').disabled"),
            "false");
  auto mrs = store::ListMergeRequests(site.st(), Ctx(), repo.repo.ID);
  ASSERT_TRUE(mrs);
  EXPECT_TRUE(mrs->empty());

  // Sent to a branch that is there, it opens in the upstream.
  d.Eval("document.querySelector('[data-fork-mr] [name=target]').value = '" + main + "'; true");
  d.Clean(b.Click("[data-fork-mr] button[type=submit]"), "opened");
  EXPECT_EQ(d.Eval("location.pathname"), "\"/ann/web/-/merge-requests/1\"");
  EXPECT_EQ(d.Eval("document.querySelector('.flash-notice').textContent"),
            "\"Merge request opened\"");
}

}  // namespace
}  // namespace wendrix::server::testing
