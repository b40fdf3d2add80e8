// The help documents against the system they describe: each document of the help table in
// Dutch, English, German and French; every in-product path a document names is served by a
// route of the site or the API with the same literal segments; every link to a heading of a
// document (in templates, catalogs, sources and the documents themselves) lands on a heading
// in each language; and readers of en, de and fr see their own language, without the
// fallback note or the pill on the index.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "embedded/embedded.h"
#include "runner/runner.h"
#include "runnercfg/tracker.h"
#include "server/ci/ci_area.h"
#include "server/help/help.h"
#include "site.h"

namespace wendrix::server::testing {
namespace help_docs {
namespace {

const std::vector<std::string> kLangs = {"nl", "en", "de", "fr"};

// The built-in text of a document in a language; nl is the base text.
std::string docText(std::string_view doc, const std::string& lang) {
  std::string path = "docs/" + std::string(doc) + (lang == "nl" ? "" : "." + lang) + ".md";
  auto data = embedded::Open(path);
  return data ? std::string(*data) : std::string();
}

// A path that a document names as a file or folder of the machine rather than a page.
bool machinePath(std::string_view path) {
  for (std::string_view root : {"/etc/", "/var/", "/usr/", "/srv/", "/opt/", "/home/", "/tmp/",
                                "/run/", "/lib/", "/mnt/"}) {
    if (path.starts_with(root)) return true;
  }
  return false;
}

struct NamedPath {
  std::string method;  // Empty when the document names none.
  std::string path;    // Without query and fragment.
  std::string where;   // Document and language.
};

// The in-product paths of a text: code spans that are a path, optionally after a method.
std::vector<NamedPath> namedPaths(const std::string& text, const std::string& where) {
  static const re2::RE2 span(R"(`(?:(GET|POST|PUT|PATCH|DELETE) )?(/[^`\s]*)`)");
  std::vector<NamedPath> out;
  re2::StringPiece in(text);
  std::string method, path;
  while (re2::RE2::FindAndConsume(&in, span, &method, &path)) {
    if (machinePath(path)) continue;
    path = path.substr(0, path.find_first_of("?#"));
    out.push_back({method, path, where});
  }
  return out;
}

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  for (const std::string& s : base::Split(path, "/")) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

bool wildcard(std::string_view seg) { return seg.starts_with("{") && seg.ends_with("}"); }

// The route pattern ("GET /{owner}/{repo}/-/settings") has the document path's shape: its
// literal segments where the document writes literals, a wildcard where it writes a
// placeholder, a remainder wildcard taking the rest.
bool sameShape(const std::string& pattern, const std::string& path) {
  std::size_t blank = pattern.find(' ');
  std::vector<std::string> want = segments(pattern.substr(blank + 1));
  std::vector<std::string> got = segments(path);
  std::size_t i = 0;
  for (; i < want.size(); ++i) {
    if (want[i] == "{$}") break;
    if (want[i].ends_with("...}")) return true;
    if (i >= got.size() || wildcard(want[i]) != wildcard(got[i])) return false;
    if (!wildcard(want[i]) && want[i] != got[i]) return false;
  }
  return i == got.size();
}

// Every placeholder filled with a name no fixture holds.
std::string filled(const std::string& path) {
  std::string out;
  for (const std::string& s : segments(path)) out += "/" + (wildcard(s) ? "x1" : s);
  return out.empty() ? "/" : out;
}

// The pattern the site's router serves the path with, trying the methods in turn when the
// document names none; empty when no route takes it.
std::string servingPattern(Site& site, const NamedPath& named) {
  std::vector<std::string> methods = {named.method};
  if (named.method.empty()) methods = {"GET", "POST", "PUT", "DELETE", "PATCH"};
  for (const std::string& m : methods) {
    auto r = http::Request::Make(m, filled(named.path), {}, "");
    r.SetRemoteAddr("192.0.2.10:5555");
    http::Recorder w;
    site.handler(w, r);
    if (!r.Pattern().empty()) return r.Pattern();
  }
  return "";
}

struct HelpLink {
  std::string slug, anchor, where;
};

// Links to a heading of a help page in a text.
void helpLinks(const std::string& text, const std::string& where, std::vector<HelpLink>& out) {
  static const re2::RE2 link(R"(/help/([A-Za-z0-9_-]+)#([A-Za-z0-9_-]+))");
  re2::StringPiece in(text);
  std::string slug, anchor;
  while (re2::RE2::FindAndConsume(&in, link, &slug, &anchor)) out.push_back({slug, anchor, where});
}

bool contains(const std::string& body, const std::string& what) {
  return body.find(what) != std::string::npos;
}

std::string cookieOf(const store::Session& s) { return "wendrix_session=" + s.ID; }

TEST(HelpDocuments, EveryDocumentInFourLanguagesWithOneTitle) {
  ASSERT_FALSE(helpTable().empty());
  for (const HelpEntry& e : helpTable()) {
    for (const std::string& lang : kLangs) {
      SCOPED_TRACE(std::string(e.Doc) + " " + lang);
      const std::string text = docText(e.Doc, lang);
      ASSERT_FALSE(text.empty());
      EXPECT_FALSE(helpMeta(text).Title.empty());
      EXPECT_FALSE(helpMeta(text).Summary.empty());
      HelpSource src = helpSource(e.Doc, lang);
      EXPECT_EQ(src.Text, text);
      EXPECT_FALSE(src.Fallback);
    }
  }
}

TEST(HelpDocuments, EveryNamedPathIsARoute) {
  Site site;
  std::size_t checked = 0;
  for (const HelpEntry& e : helpTable()) {
    for (const std::string& lang : kLangs) {
      const std::string where = std::string(e.Doc) + " (" + lang + ")";
      for (const NamedPath& named : namedPaths(docText(e.Doc, lang), where)) {
        ++checked;
        const std::string pattern = servingPattern(site, named);
        EXPECT_FALSE(pattern.empty())
            << named.where << ": no route serves " << named.method << " " << named.path;
        if (pattern.empty()) continue;
        EXPECT_TRUE(sameShape(pattern, named.path))
            << named.where << ": " << named.path << " is served by " << pattern;
        if (!named.method.empty()) {
          EXPECT_TRUE(pattern.starts_with(named.method + " "))
              << named.where << ": " << named.method << " " << named.path << " is " << pattern;
        }
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

// The check itself: a path no route takes, a page path that only a repository wildcard takes,
// and a literal where the route has a wildcard all fail; real routes pass.
TEST(HelpDocuments, ThePathCheckTellsRoutesFromLookAlikes) {
  Site site;
  struct Case {
    std::string text;
    bool ok;
  };
  const Case kCases[] = {
      {"`/admin/runner`", true},
      {"`POST /api/v1/projects/{owner}/{repo}/pipelines`", true},
      {"`/{owner}/{repo}/-/raw/{path}`", true},
      {"`/-/info#api`", true},
      {"`/admin/runnerz`", false},              // Only "/{owner}/{repo}" takes two segments.
      {"`/settings/runners`", false},           // A POST-only folder has no page of its own.
      {"`GET /admin/runner/presets`", false},   // The route is POST.
      {"`/api/v1/projects/ada/tools`", false},  // Literals where the route has wildcards.
  };
  for (const Case& c : kCases) {
    auto named = namedPaths(c.text, "case");
    ASSERT_EQ(named.size(), 1u) << c.text;
    const std::string pattern = servingPattern(site, named[0]);
    const bool ok = !pattern.empty() && sameShape(pattern, named[0].path) &&
                    (named[0].method.empty() || pattern.starts_with(named[0].method + " "));
    EXPECT_EQ(ok, c.ok) << c.text << " served by " << pattern;
  }
  EXPECT_TRUE(namedPaths("`/etc/wendrix/config.yml`", "case").empty());
}

TEST(HelpDocuments, EveryHeadingLinkLandsInEveryLanguage) {
  std::vector<HelpLink> links;
  for (std::string_view prefix : {"templates/", "catalogs/"}) {
    for (const std::string& path : embedded::List(prefix)) {
      helpLinks(std::string(*embedded::Open(path)), path, links);
    }
  }
  namespace fs = std::filesystem;
  for (const auto& entry :
       fs::recursive_directory_iterator(wendrix::testing::SourceDir() + "/src")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    auto text = base::ReadFile(entry.path().string());
    ASSERT_TRUE(text) << entry.path();
    helpLinks(*text, entry.path().filename().string(), links);
  }
  const std::size_t from_product = links.size();
  EXPECT_GT(from_product, 0u) << "the admin pages link to headings of the runner guide";
  for (const HelpEntry& e : helpTable()) {
    for (const std::string& lang : kLangs) {
      helpLinks(renderHelp(docText(e.Doc, lang)), std::string(e.Doc) + " (" + lang + ")", links);
    }
  }

  Site site;
  std::map<std::string, std::string> cookies;
  for (const std::string& lang : kLangs) {
    cookies[lang] =
        cookieOf(site.SignIn("reader-" + lang, base::Now() + std::chrono::hours(1), lang));
  }
  std::map<std::pair<std::string, std::string>, std::string> pages;  // (slug, lang) → body.
  for (const HelpLink& link : links) {
    for (const std::string& lang : kLangs) {
      auto key = std::make_pair(link.slug, lang);
      if (!pages.contains(key)) {
        auto w = site.Do("GET", "/help/" + link.slug, {{"Cookie", cookies[lang]}});
        pages[key] = w->Code() == 200 ? w->Body() : "";
      }
      EXPECT_TRUE(contains(pages[key], "id=\"" + link.anchor + "\""))
          << link.where << " links to /help/" << link.slug << "#" << link.anchor << ", which the "
          << lang << " page lacks";
    }
  }
}

// The runner guide sends readers to these pages for these forms: the registration token of
// their own runners and their preference on the account page, and on the admin runner page
// the global runners' token, the built-in runner's settings and its image presets.
TEST(HelpDocuments, TheRunnerGuidesFormsAreWhereItSays) {
  // The admin runner page is there when CI is on.
  wendrix::testing::TempDir dir;
  Site site(Options{.storage = dir.path()});
  site.srv.StateDir = dir.Sub("state");
  auto ci = std::make_shared<runner::Runner>();
  ci->Store = &site.Store();
  ci->Jobs = std::make_shared<runnercfg::Tracker>();
  ciArea(site.srv).Runner = ci;
  // The first user of an installation is its administrator.
  const std::string admin =
      cookieOf(site.SignIn("root", base::Now() + std::chrono::hours(1), "en"));
  const std::string user = cookieOf(site.SignIn("ada", base::Now() + std::chrono::hours(1), "en"));
  struct Case {
    std::string cookie, path;
    std::vector<std::string> forms;
  };
  const Case kCases[] = {
      {user,
       "/settings",
       {"action=\"/settings/runners/token\"", "action=\"/settings/runners/pref\""}},
      {admin,
       "/admin/runner",
       {"action=\"/admin/runners/token\"", "action=\"/admin/runner/settings\"",
        "action=\"/admin/runner/presets\"", "action=\"/admin/runner/pause\""}},
  };
  for (const Case& c : kCases) {
    auto w = site.Do("GET", c.path, {{"Cookie", c.cookie}});
    ASSERT_EQ(w->Code(), 200) << c.path;
    for (const std::string& form : c.forms) {
      EXPECT_TRUE(contains(w->Body(), form)) << c.path << " lacks " << form;
    }
  }
}

TEST(HelpDocuments, ReadersOfEveryLanguageGetTheirOwn) {
  Site site;
  struct Reader {
    std::string lang;
    std::string cookie;  // Empty: a visitor, who reads English.
  };
  std::vector<Reader> readers = {{"en", ""}};
  for (const std::string& lang : kLangs) {
    readers.push_back(
        {lang, cookieOf(site.SignIn("r-" + lang, base::Now() + std::chrono::hours(1), lang))});
  }
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.lang + (reader.cookie.empty() ? " visitor" : " user"));
    http::Headers h;
    if (!reader.cookie.empty()) h.Add("Cookie", reader.cookie);
    auto index = site.Do("GET", "/help", h);
    ASSERT_EQ(index->Code(), 200);
    EXPECT_FALSE(contains(index->Body(), "class=\"pill\"")) << "a card in another language";
    for (const HelpEntry& e : helpTable()) {
      EXPECT_TRUE(contains(index->Body(), "href=\"/help/" + std::string(e.Slug) + "\"")) << e.Slug;
      auto page = site.Do("GET", "/help/" + std::string(e.Slug), h);
      ASSERT_EQ(page->Code(), 200) << e.Slug;
      EXPECT_FALSE(contains(page->Body(), "flash-notice")) << e.Slug << ": the fallback note";
      const std::string title = helpMeta(docText(e.Doc, reader.lang)).Title;
      EXPECT_TRUE(contains(page->Body(), "<title>" + title + " ")) << e.Slug << ": " << title;
    }
  }
}

}  // namespace
}  // namespace help_docs
}  // namespace wendrix::server::testing
