// The page frame in a real browser: served with the site's security headers, a page with a
// notice and the shared pieces loads without console errors or content security policy
// violations, the frame's scripts work, a screenshot of it is a PNG, and in every language the
// language switch offers, the pages show their texts and never a message key.
#include "support/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "embedded/embedded.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server.h"
#include "i18n/catalog.h"
#include "i18n/i18n.h"
#include "server/core/lang.h"
#include "server/core/pipeline.h"
#include "server/core/render.h"
#include "server/core/server.h"
#include "server/core/static.h"
#include "server/core/view.h"

namespace wendrix::server {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A page that uses the frame and the shared pieces a page can show.
constexpr std::string_view kSample = R"({{define "sample"}}{{template "layout-start" .}}
<h1>{{.Title}}</h1>
<p>{{t "home.lead"}} {{tip "tip.info"}}</p>
{{template "starcopy" (dict "Path" "ann/garden" "Starred" true "Count" 3 "ShowCount" true "CSRF" .CSRF "Back" "/" "URL" "http://127.0.0.1/ann/garden")}}
<p>{{template "namemark" (dict "Name" "garden" "Logo" "")}} garden</p>
<form method="post" action="/nowhere" data-confirm="{{t "acct.removeAsk"}}"><button type="submit">{{t "acct.remove"}}</button></form>
<p><span class="pill" data-pipe-tip="blocked">blocked</span></p>
{{template "layout-end" .}}{{end}})";

class SampleSite {
 public:
  SampleSite() {
    srv.Cfg.BaseURL = "http://127.0.0.1";
    srv.AdoptStorage("/srv/wendrix");
    std::vector<tmpl::Source> files;
    for (const std::string& path : embedded::List("templates/")) {
      files.push_back({path.substr(10), std::string(*embedded::Open(path))});
    }
    files.push_back({"sample.html", std::string(kSample)});
    auto t = Templates::Parse(files);
    EXPECT_TRUE(t) << t.error().Text();
    if (t) srv.tmpl = *t;

    EXPECT_TRUE(router_.Handle("GET /assets/{file}", asset));
    // "/" for a visitor; "/me" for a signed-in administrator whose language is cuneiform.
    EXPECT_TRUE(router_.Handle(
        "GET /{$}", [this](http::ResponseWriter& w, http::Request& r) { sample(w, r); }));
    EXPECT_TRUE(router_.Handle("GET /me", [this](http::ResponseWriter& w, http::Request& r) {
      principal p;
      p.OK = true;
      p.User.ID = 1;
      p.User.Username = "ann";
      p.User.Language = "cuneiform";
      p.User.InstanceAdmin = true;
      p.Session.CSRF = std::string(64, 'c');
      setPrincipal(r, p);
      sample(w, r);
    }));
    // The language switch, and two more frames in the language the visitor chose: an
    // administrator's page with its tabs, notice and error, and a repository's page with its
    // side bar.
    EXPECT_TRUE(router_.Handle("POST /-/lang", [this](http::ResponseWriter& w, http::Request& r) {
      switchLang(srv, w, r);
    }));
    EXPECT_TRUE(
        router_.Handle("GET /admin-sample", [this](http::ResponseWriter& w, http::Request& r) {
          const i18n::Lang lang = langOf(r);
          principal p;
          p.OK = true;
          p.User.ID = 1;
          p.User.Username = "ann";
          p.User.Language = lang.Code();
          p.User.InstanceAdmin = true;
          p.Session.CSRF = std::string(64, 'c');
          setPrincipal(r, p);
          View v = srv.view(w, r, "title.admin");
          v.Page = "adminusers";
          v.Notice = i18n::T(lang, "flash.welcome", "ann");
          v.Err = i18n::T(lang, "admin.err.last");
          srv.render(w, "sample", std::move(v));
        }));
    EXPECT_TRUE(router_.Handle("GET /repo-sample", [this](http::ResponseWriter& w,
                                                          http::Request& r) {
      View v = srv.view(w, r, "title.branches");
      v.Page = "branches";
      v.Set("Repo",
            tmpl::Map{
                {"OwnerPath", "ann"}, {"Name", "garden"}, {"OwnerKind", "user"}, {"LogoURL", ""}});
      v.Set("CanAdmin", true);
      v.Set("ShowReleases", true);
      srv.render(w, "sample", std::move(v));
    }));
    // A page that breaks the rules, to show that the checks see it.
    EXPECT_TRUE(router_.Handle("GET /bad", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(
          "<!DOCTYPE html><html><head><title>bad</title></head><body>"
          "<p style=\"color:red\">inline style</p><script>console.log('inline')</script>"
          "<img src=\"/assets/missing.png\" alt=\"\"></body></html>");
    }));
    auto listening = http::Server::Listen(
        "127.0.0.1:0",
        srv.secure([this](http::ResponseWriter& w, http::Request& r) { router_.ServeHTTP(w, r); }));
    EXPECT_TRUE(listening) << listening.error().Text();
    if (listening) {
      http_ = std::move(*listening);
      http_->Start();
    }
  }
  ~SampleSite() {
    if (http_) http_->Shutdown(std::chrono::seconds(1));
  }

  std::string URL(std::string_view path) const {
    return "http://" + http_->Addr() + std::string(path);
  }

  Server srv;

 private:
  void sample(http::ResponseWriter& w, http::Request& r) {
    View v = srv.view(w, r, "title.settings");
    v.Notice = "Saved";
    if (v.User) v.Err = "Something went wrong";
    srv.render(w, "sample", std::move(v));
  }

  http::Router router_;
  std::unique_ptr<http::Server> http_;
};

TEST(Browser, FrameLoadsCleanAndItsScriptsWork) {
  if (!wendrix::testing::HaveChromium()) {
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  }
  SampleSite site;
  auto browser = wendrix::testing::Browser::Start();
  ASSERT_TRUE(browser) << browser.error().Text();
  auto& b = **browser;

  for (const char* path : {"/", "/me"}) {
    auto problems = b.Load(site.URL(path));
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_THAT(*problems, IsEmpty()) << path;

    // The page arrived with its policy, its style sheet applied and its notice shown.
    EXPECT_EQ(*b.Eval("getComputedStyle(document.querySelector('.topbar')).position"), "\"sticky\"")
        << path;
    EXPECT_EQ(*b.Eval("document.querySelector('.flash-notice').textContent"), "\"Saved\"");

    // The language picker opens and closes.
    EXPECT_EQ(*b.Eval("document.querySelector('.langpick-menu').hidden"), "true");
    EXPECT_EQ(*b.Eval("document.querySelector('.langpick-btn').click(),"
                      "document.querySelector('.langpick-menu').hidden"),
              "false");
    EXPECT_EQ(*b.Eval("document.body.click(), document.querySelector('.langpick-menu').hidden"),
              "true");

    // A tip opens on a click.
    EXPECT_EQ(*b.Eval("document.querySelector('.tip-i').click(),"
                      "document.querySelector('.tip').classList.contains('open')"),
              "true");

    // A form with data-confirm asks first and is not sent meanwhile.
    EXPECT_EQ(*b.Eval("document.querySelector('form[data-confirm] button').click(),"
                      "[document.querySelector('dialog.modal').open, location.pathname]"),
              std::string("[true,\"") + path + "\"]");
    EXPECT_EQ(*b.Eval("document.querySelector('dialog.modal .secondary').click(),"
                      "document.querySelector('dialog.modal').open"),
              "false");

    // The pipeline state explanation became the badge's title.
    EXPECT_EQ(*b.Eval("document.querySelector('[data-pipe-tip]').title !== ''"), "true");

    auto after = b.Problems();
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_THAT(*after, IsEmpty()) << path;
  }

  // The cuneiform page uses the cuneiform font (served from /assets/).
  ASSERT_TRUE(b.Load(site.URL("/me")));
  EXPECT_EQ(*b.Eval("document.fonts.check('16px \"Noto Sans Cuneiform\"', '\\u{12000}')"), "true");
  EXPECT_EQ(*b.Eval("document.documentElement.className"), "\"cunei\"");
}

// A script that lists the message keys that stand on the current page as a whole word, in its
// text (hidden parts included), its title or any attribute value: the keys of the catalogs, and
// any dotted word that starts with a catalog family (a key that no catalog has shows as itself).
std::string keysOnPage() {
  std::set<std::string> families;
  std::string list;
  for (const auto& [key, text] : i18n::Builtin().at("en")) {
    families.emplace(key.substr(0, key.find('.')));
    if (!list.empty()) list += ",";
    list += "\"" + std::string(key) + "\"";  // Keys are dotted words: nothing to escape.
  }
  std::string alternatives;
  for (const std::string& f : families) alternatives += (alternatives.empty() ? "" : "|") + f;
  return "(() => { const keys = [" + list +
         "]; const parts = [document.title, document.documentElement.textContent];"
         " for (const e of document.querySelectorAll('*'))"
         "   for (const a of e.attributes) parts.push(a.value);"
         " const all = parts.join('\\n'); const found = new Set();"
         " for (const k of keys) {"
         "   for (let i = all.indexOf(k); i >= 0; i = all.indexOf(k, i + 1)) {"
         "     const before = i > 0 ? all[i - 1] : ' ', after = all[i + k.length] || ' ';"
         "     if (!/[A-Za-z0-9_.]/.test(before) && !/[A-Za-z0-9_]/.test(after)) {"
         "       found.add(k); break; } } }"
         " const dotted = /(?<![A-Za-z0-9_.\\/-])(?:" +
         alternatives +
         ")\\.[A-Za-z][A-Za-z0-9_]*(?:\\.[A-Za-z0-9_]+)*/g;"
         " for (const m of all.matchAll(dotted)) found.add(m[0]);"
         " return [...found]; })()";
}

TEST(Browser, EveryLanguageShowsItsTextsAndNoKeys) {
  if (!wendrix::testing::HaveChromium()) {
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  }
  SampleSite site;
  auto browser = wendrix::testing::Browser::Start();
  ASSERT_TRUE(browser) << browser.error().Text();
  auto& b = **browser;
  const std::string find = keysOnPage();
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };

  ASSERT_TRUE(b.Load(site.URL("/")));
  EXPECT_EQ(*b.Eval(find), "[]") << "en";
  for (const char* code : {"nl", "de", "fr"}) {
    const i18n::Lang lang(code);
    // The visitor picks the language in the menu of the switch and lands on the same page.
    ASSERT_TRUE(b.Load(site.URL("/")));
    auto switched = b.Click(std::string(".langpick-menu button[value=\"") + code + "\"]");
    ASSERT_TRUE(switched) << code << ": " << switched.error().Text();
    EXPECT_THAT(*switched, IsEmpty()) << code;
    EXPECT_EQ(*b.Eval("location.pathname"), quoted("/")) << code;

    struct Page {
      const char* path;
      const char* name;
      const char* selector;  // An element whose text is the key's text in the language.
      const char* key;
    };
    const Page pages[] = {
        {"/", "visitor", "a.signin", "nav.signin"},
        {"/admin-sample", "admin", ".admintabs a", "admin.tab.users"},
        {"/repo-sample", "repo", ".sidenav a", "tab.overview"},
    };
    for (const Page& p : pages) {
      auto problems = b.Load(site.URL(p.path));
      ASSERT_TRUE(problems) << problems.error().Text();
      EXPECT_THAT(*problems, IsEmpty()) << code << " " << p.path;
      EXPECT_EQ(*b.Eval("document.documentElement.lang"), quoted(code)) << p.path;
      EXPECT_EQ(
          *b.Eval(std::string("document.querySelector('") + p.selector + "').textContent.trim()"),
          quoted(i18n::T(lang, p.key)))
          << code << " " << p.path;
      EXPECT_EQ(*b.Eval(find), "[]") << code << " " << p.path;
      // Kept beside the test program, for a person to look at.
      auto shot = b.CapturePNG();
      ASSERT_TRUE(shot) << shot.error().Text();
      EXPECT_TRUE(shot->starts_with("\x89PNG\r\n\x1a\n"));
      (void)base::WriteFileAtomic(std::string("lang-") + code + "-" + p.name + ".png", *shot, 0644);
    }
    // The texts really are the language's own: the Dutch, German and French sign-in links differ
    // from the English one.
    EXPECT_NE(i18n::T(lang, "nav.signin"), i18n::T(i18n::Lang("en"), "nav.signin")) << code;
  }
}

TEST(Browser, SeesViolationsAndFailedLoads) {
  if (!wendrix::testing::HaveChromium()) {
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  }
  SampleSite site;
  auto browser = wendrix::testing::Browser::Start();
  ASSERT_TRUE(browser) << browser.error().Text();
  auto problems = (*browser)->Load(site.URL("/bad"));
  ASSERT_TRUE(problems) << problems.error().Text();
  EXPECT_THAT(*problems, Contains(HasSubstr("csp style-src-attr")));
  EXPECT_THAT(*problems, Contains(HasSubstr("csp script-src-elem")));
  EXPECT_THAT(*problems, Contains(HasSubstr("/assets/missing.png")));
  ASSERT_TRUE((*browser)->Eval("console.error('late trouble')"));
  auto later = (*browser)->Problems();
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_THAT(*later, Contains(HasSubstr("late trouble")));
}

TEST(Browser, Screenshot) {
  if (!wendrix::testing::HaveChromium()) {
    GTEST_SKIP() << "/usr/bin/chromium is missing (scripts/setup installs it)";
  }
  SampleSite site;
  // Kept beside the test program, for a look at the frame after a run.
  const std::string path = "frame.png";
  (void)base::RemoveAll(path);
  auto shot = wendrix::testing::Screenshot(site.URL("/me"), path);
  ASSERT_TRUE(shot) << shot.error().Text();
  auto png = base::ReadFile(path);
  ASSERT_TRUE(png) << png.error().Text();
  ASSERT_GT(png->size(), 1000u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The IHDR chunk: the width and height asked for.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t((*png)[at])) << 24) |
           (std::uint32_t(std::uint8_t((*png)[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t((*png)[at + 2])) << 8) | std::uint8_t((*png)[at + 3]);
  };
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 900u);
}

}  // namespace
}  // namespace wendrix::server
