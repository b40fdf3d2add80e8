// The secret panel in headless Chromium, on a test page that holds it inside the site's frame
// and middleware: it loads without console or content security policy problems, Show puts a
// visible secret's value into its row as text (markup in it stays text), a write-only secret
// offers no Show, the inherited table marks an overridden name, and a refused reveal shows its
// error in the row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "embedded/embedded.h"
#include "http/request.h"
#include "httpclient.h"
#include "server/core/render.h"
#include "server/core/view.h"
#include "server/repo/repo_guard.h"
#include "server/settings/secrets.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/secrets.h"
#include "support/browser.h"

namespace wendrix::server::testing {
namespace {

using std::chrono::hours;
using ::testing::IsEmpty;

// The panel inside the page frame, as the settings pages will hold it.
constexpr std::string_view kPanelPage = R"({{define "secretpaneltest"}}{{template "layout-start" .}}
<h1>{{.Title}}</h1>
{{template "secretpanel" .}}
{{template "layout-end" .}}{{end}})";

// Waits in the page until the row's output element is shown and gives its text and whether
// anything but text was put into it.
constexpr std::string_view kRevealed = R"(new Promise((done) => {
  const row = [...document.querySelectorAll('tr')].find((tr) => tr.querySelector('code')
      && tr.querySelector('code').textContent === NAME);
  const out = row.querySelector('[data-revealed]');
  const t = setInterval(() => {
    if (out.hidden) return;
    clearInterval(t);
    done({text: out.textContent, elements: out.children.length});
  }, 20);
}))";

std::string revealed(std::string_view name) {
  std::string js(kRevealed);
  js.replace(js.find("NAME"), 4, "'" + std::string(name) + "'");
  return js;
}

TEST(SecretsBrowser, Panel) {
  if (!wendrix::testing::HaveChromium())
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  Site site;
  auto ann = site.SignIn("ann", base::Now() + hours(24));
  auto g = store::CreateGroup(site.Store(), Ctx(), ann.UserID, "Team", "team", "", "");
  ASSERT_TRUE(g) << g.error().Text();
  auto made = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kGroup, g->ID, "app", "",
                                "main", "private");
  ASSERT_TRUE(made) << made.error().Text();
  const store::Repo repo = *made;
  auto add = [&](store::ScopeKind kind, std::int64_t id, const char* name, const char* value,
                 store::SecretKind secret_kind) {
    ASSERT_TRUE(
        store::CreateSecret(site.Store(), Ctx(), kind, id, name, value, false, secret_kind));
  };
  add(store::ScopeKind::kRepo, repo.ID, "MARKUP", "<b>x</b>", store::SecretKind::kVisible);
  add(store::ScopeKind::kRepo, repo.ID, "HIDDEN", "h", store::SecretKind::kWriteOnly);
  add(store::ScopeKind::kRepo, repo.ID, "GONE", "g", store::SecretKind::kVisible);
  add(store::ScopeKind::kGroup, g->ID, "MARKUP", "group", store::SecretKind::kVisible);
  add(store::ScopeKind::kGroup, g->ID, "ONLY_GROUP", "o", store::SecretKind::kVisible);

  std::vector<tmpl::Source> files;
  for (const std::string& path : embedded::List("templates/")) {
    files.push_back({path.substr(10), std::string(*embedded::Open(path))});
  }
  files.push_back({"secretpaneltest.html", std::string(kPanelPage)});
  auto parsed = Templates::Parse(files);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  site.srv.tmpl = *parsed;
  // The test page goes through the same session and security layers as the site's pages.
  http::Handler page =
      site.srv.withSession(site.srv.secure([&site](http::ResponseWriter& w, http::Request& r) {
        auto repo = store::RepoByPath(site.Store(), r.Context(), "team", "app");
        ASSERT_TRUE(repo);
        View v = repoView(site.srv, w, r, *repo, access::Role(access::kMaintainer), "CI secrets");
        secretPanel(site.srv, r.Context(), v, store::ScopeKind::kRepo, repo->ID, &*repo);
        site.srv.render(w, "secretpaneltest", std::move(v));
      }));
  Listening web([&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path() == "/test/secretpanel") return page(w, r);
    site.handler(w, r);
  });

  auto started = wendrix::testing::Browser::Start();
  ASSERT_TRUE(started) << started.error().Text();
  auto& b = **started;
  auto signedIn = wendrix::testing::SetSessionCookie(b, web.URL("/healthz"), ann.ID);
  ASSERT_TRUE(signedIn) << signedIn.error().Text();

  auto problems = b.Load(web.URL("/test/secretpanel"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, IsEmpty());
  EXPECT_EQ(*b.Eval("document.querySelector('[data-reveal-url]').dataset.revealUrl"),
            "\"/team/app/-/secrets/reveal\"");
  // Visible secrets offer Show, the write-only one does not; no value is in the page.
  EXPECT_EQ(*b.Eval("[...document.querySelectorAll('[data-reveal]')].map(e => e.dataset.reveal)"
                    ".join()"),
            "\"GONE,MARKUP\"");
  EXPECT_EQ(*b.Eval("document.body.innerHTML.includes('&lt;b&gt;x')"), "false");
  EXPECT_EQ(*b.Eval("[...document.querySelectorAll('tr.overridden code')].map(e => e.textContent)"
                    ".join()"),
            "\"MARKUP\"");

  ASSERT_TRUE(b.Eval("document.querySelector('[data-reveal=\"MARKUP\"]').click()"));
  auto shown = b.Eval(revealed("MARKUP"));
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_EQ(*shown, R"({"elements":0,"text":"<b>x</b>"})");
  ASSERT_TRUE(b.Eval("document.querySelector('table.secrets').scrollIntoView()"));
  auto shot = b.CapturePNG();
  ASSERT_TRUE(shot) << shot.error().Text();
  (void)base::WriteFileAtomic("secretpanel.png", *shot, 0644);

  // A secret removed behind the page's back: the row shows the refusal.
  ASSERT_TRUE(store::DeleteSecret(site.Store(), Ctx(), store::ScopeKind::kRepo, repo.ID, "GONE"));
  ASSERT_TRUE(b.Eval("document.querySelector('[data-reveal=\"GONE\"]').click()"));
  shown = b.Eval(revealed("GONE"));
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_EQ(*shown, R"({"elements":0,"text":"niet gevonden"})");

  // The failed fetch of a 404 is the page's only problem.
  auto after = b.Problems();
  ASSERT_TRUE(after) << after.error().Text();
  for (const std::string& p : *after) EXPECT_THAT(p, ::testing::HasSubstr("404")) << p;
}

}  // namespace
}  // namespace wendrix::server::testing
