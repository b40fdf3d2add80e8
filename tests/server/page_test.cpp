// The page model, the page templates and their functions, and rendering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedded/embedded.h"
#include "http/request.h"
#include "http/response.h"
#include "i18n/cuneiform.h"
#include "server/core/pagefuncs.h"
#include "server/core/render.h"
#include "server/core/server.h"
#include "server/core/view.h"

namespace wendrix::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The built-in template files and, after them, the test's own.
std::vector<tmpl::Source> builtinPlus(const std::vector<tmpl::Source>& extra) {
  std::vector<tmpl::Source> files;
  for (const std::string& path : embedded::List("templates/")) {
    // The prefix "templates/" is ten characters long, so substr(10) leaves a name relative to that
    // directory, the same short form the tests use for their own sources, such as "test.html".
    files.push_back({path.substr(10), std::string(*embedded::Open(path))});
  }
  files.insert(files.end(), extra.begin(), extra.end());
  return files;
}

// A fatal ASSERT cannot be used in a function that returns a value, so a failed parse marks the
// test as failed and still hands back a null pointer. The message that reads t.error() is
// evaluated just on failure, when there is an error to read.
std::shared_ptr<const Templates> parse(const std::vector<tmpl::Source>& extra) {
  auto t = Templates::Parse(builtinPlus(extra));
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : nullptr;
}

// A page of the frame with nothing of its own.
const tmpl::Source kPage{"test.html", R"({{define "page"}}{{template "layout-start" .}}<p>body</p>)"
                                      R"({{template "layout-end" .}}{{end}})"};

// The callback captures this, so an instance must stay where it was built: a copy would go on
// appending to the first object's lines. Declaring lines before log means the vector exists before
// the callback can run and is destroyed after it.
struct Logged {
  std::vector<std::string> lines;
  base::Logger log{[this](std::string_view line) { lines.emplace_back(line); }};
};

// A server whose configuration is just enough for pages.
struct PageServer {
  // Every PageServer parses its own template set, so a test may change Cfg or replace tmpl without
  // touching another test.
  PageServer() {
    srv.Cfg.BaseURL = "https://git.example.org";
    srv.Cfg.Runner.Name = "Bolt";
    srv.AdoptStorage("/srv/wendrix");
    srv.tmpl = parse({kPage});
    srv.Log = &logged.log;
  }
  // Must stay ahead of srv: members are destroyed in reverse order, and srv.Log points into this
  // one.
  Logged logged;
  Server srv;
};

// Builds a principal without any login or stored session. The token is 64 times the letter c, a
// run long enough that finding it in a page means the token itself was written there.
principal signedIn(std::string name, std::string language = "en", bool admin = false) {
  principal p;
  p.OK = true;
  p.User.ID = 7;
  p.User.Username = std::move(name);
  p.User.Language = std::move(language);
  p.User.InstanceAdmin = admin;
  p.Session.CSRF = std::string(64, 'c');
  // Assigned after the fields above are filled in, so that the session's user has the same name,
  // language and admin flag.
  p.Session.User = p.User;
  return p;
}

http::Request request(std::string_view target, http::Headers headers = {}) {
  return http::Request::Make("GET", target, std::move(headers));
}

// Takes a request through both steps, view and then render, on one recorder, and returns the body
// alone. Tests that look at the status, the headers or the View itself do these steps by hand.
std::string renderPage(Server& srv, http::Request& r, std::string_view title,
                       std::string_view name = "page") {
  http::Recorder w;
  View v = srv.view(w, r, title);
  srv.render(w, name, std::move(v));
  return w.Body();
}

TEST(View, TitleKeysAreTranslatedOtherTitlesShownAsWritten) {
  PageServer ps;
  struct Case {
    std::string title, lang, want;
  };
  // A title that is a known key is translated, while the " · Wendrix" suffix stays in Latin script
  // even in cuneiform. An unknown key and free text come out unchanged, so a user or repository
  // name is not transliterated. An empty title drops the separator along with the text.
  const Case kCases[] = {
      {"title.settings", "en", "<title>Settings · Wendrix</title>"},
      {"title.settings", "cuneiform",
       "<title>" + i18n::Transliterate("Settings") + " · Wendrix</title>"},
      {"title.nothing.known", "en", "<title>title.nothing.known · Wendrix</title>"},
      {"My settings", "cuneiform", "<title>My settings · Wendrix</title>"},
      {"ann", "en", "<title>ann · Wendrix</title>"},
      {"", "en", "<title>Wendrix</title>"},
  };
  for (const auto& c : kCases) {
    auto r = request("/x", {{"Cookie", "wendrix_lang=" + c.lang}});
    EXPECT_THAT(renderPage(ps.srv, r, c.title), HasSubstr(c.want)) << c.title << " " << c.lang;
  }
}

TEST(View, CommonFields) {
  PageServer ps;
  struct Case {
    std::string configured, want;
  };
  // The configured name is trimmed, and one that is empty or nothing but blanks gives the default
  // "Tovel". The view reads the configuration at each call, so changing it between rounds is
  // enough.
  for (const Case& c : {Case{"", "Tovel"}, Case{"   ", "Tovel"}, Case{" Bolt\t", "Bolt"}}) {
    ps.srv.Cfg.Runner.Name = c.configured;
    auto r = request("/");
    http::Recorder w;
    EXPECT_EQ(ps.srv.view(w, r, "").RunnerName, c.want) << "'" << c.configured << "'";
  }

  auto r = request("/");
  http::Recorder w;
  View v = ps.srv.view(w, r, "");
  EXPECT_EQ(v.BaseURL, "https://git.example.org");
  EXPECT_FALSE(v.StorageUnset);
  EXPECT_EQ(v.Lang, "en");
  EXPECT_EQ(v.Page, "");
  EXPECT_TRUE(v.Social.IsNull());
  ASSERT_EQ(v.Langs.size(), 5u);
  std::vector<std::string> langs;
  for (const auto& l : v.Langs) langs.push_back(l.Code + " " + l.Label);
  // ElementsAre also checks the order, which is the order the languages are offered in.
  EXPECT_THAT(langs, ElementsAre("en English", "nl Nederlands", "de Deutsch", "fr Français",
                                 "cuneiform Cuneiform"));

  Server unset;
  unset.AdoptStorage("");
  auto r2 = request("/");
  http::Recorder w2;
  EXPECT_TRUE(unset.view(w2, r2, "").StorageUnset);
}

TEST(View, DocumentLanguage) {
  PageServer ps;
  struct Case {
    std::string lang, html_lang;
    bool cunei;
  };
  // Cuneiform declares the document as "en" and is told apart by the Cunei flag instead. An
  // unknown code in the cookie, here "xx", falls back to English rather than reaching the lang
  // attribute.
  const Case kCases[] = {{"en", "en", false}, {"nl", "nl", false},       {"de", "de", false},
                         {"fr", "fr", false}, {"cuneiform", "en", true}, {"xx", "en", false}};
  for (const auto& c : kCases) {
    auto r = request("/", {{"Cookie", "wendrix_lang=" + c.lang}});
    http::Recorder w;
    View v = ps.srv.view(w, r, "");
    EXPECT_EQ(v.HTMLLang, c.html_lang) << c.lang;
    EXPECT_EQ(v.Cunei, c.cunei) << c.lang;
  }
}

TEST(View, CuneiformUsesItsOwnFunctionsAndFont) {
  PageServer ps;
  auto r = request("/");
  // No language cookie is sent here: the choice comes from the signed-in user's own setting.
  setPrincipal(r, signedIn("ann", "cuneiform"));
  const std::string page = renderPage(ps.srv, r, "");
  EXPECT_THAT(page, HasSubstr(R"(<html lang="en" class="cunei">)"));
  // The frame's texts come through the cuneiform set's t.
  EXPECT_THAT(page, HasSubstr(">" + i18n::Transliterate("Help") + "<"));
  // The angle brackets tie the match to a whole text between tags, so "Help" inside an attribute
  // or a longer text does not count.
  EXPECT_THAT(page, Not(HasSubstr(">Help<")));

  // The same server then answers a plain request in English, which shows that the language belongs
  // to the request and does not stick to the server or its templates.
  auto en = request("/");
  const std::string english = renderPage(ps.srv, en, "");
  EXPECT_THAT(english, HasSubstr(R"(<html lang="en">)"));
  EXPECT_THAT(english, HasSubstr(">Help<"));
}

TEST(View, SignedInUserSeesUserFormTokenAndPickerField) {
  PageServer ps;
  auto r = request("/ann/garden?rev=main");
  setPrincipal(r, signedIn("ann"));
  http::Recorder w;
  View v = ps.srv.view(w, r, "");
  ASSERT_TRUE(v.User);
  EXPECT_EQ(v.User->Username, "ann");
  EXPECT_EQ(v.CSRF, std::string(64, 'c'));
  // The raw string ends right after the opening quote of value, so the 64 letters must follow as
  // the start of the field's value.
  EXPECT_THAT(v.LangPick, HasSubstr(R"(name="csrf" value=")" + std::string(64, 'c')));
  EXPECT_THAT(v.LangPick, HasSubstr(R"(name="back" value="/ann/garden?rev=main")"));
  EXPECT_THAT(v.LangPick, HasSubstr(R"(action="/-/lang")"));

  // The view is moved into render, so every check on v has to come before this call.
  ps.srv.render(w, "page", std::move(v));
  EXPECT_THAT(w.Body(), HasSubstr(R"(action="/logout")"));
  EXPECT_THAT(w.Body(), HasSubstr(R"(href="/users/ann")"));
  EXPECT_THAT(w.Body(), Not(HasSubstr(R"(href="/login")")));
}

// A link-preview agent gets the page of someone not signed in even when the request carries a
// principal: no user, no token in the form, and a login link in place of logout. The principal is
// set on purpose, so that its absence from the page can come from nothing but the agent.
TEST(View, CrawlerSeesTheVisitorsPage) {
  PageServer ps;
  for (const char* agent :
       {"Mozilla/5.0 (compatible; Discordbot/2.0; +https://discordapp.com)",
        "Slackbot-LinkExpanding 1.0", "facebookexternalhit/1.1", "WhatsApp/2.23"}) {
    auto r = request("/ann/garden", {{"User-Agent", agent}});
    setPrincipal(r, signedIn("ann"));
    http::Recorder w;
    View v = ps.srv.view(w, r, "");
    EXPECT_FALSE(v.User) << agent;
    EXPECT_EQ(v.CSRF, "") << agent;
    EXPECT_THAT(v.LangPick, Not(HasSubstr("csrf"))) << agent;
    ps.srv.render(w, "page", std::move(v));
    EXPECT_THAT(w.Body(), HasSubstr(R"(href="/login")")) << agent;
    EXPECT_THAT(w.Body(), Not(HasSubstr("/logout"))) << agent;
    EXPECT_THAT(w.Body(), Not(HasSubstr(std::string(64, 'c')))) << agent;
  }
  // An ordinary browser also starts with "Mozilla/5.0", as the first agent above does, so that
  // prefix alone must not mark a crawler.
  auto plain = request("/", {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"}});
  EXPECT_FALSE(isCrawler(plain));
}

TEST(View, FlashMessagesAreTakenOnce) {
  PageServer ps;
  // Cookie values are form-encoded: the plus stands for a space and %C3%A9 is é in UTF-8, which
  // gives "Saved é".
  auto r = request("/", {{"Cookie", "wendrix_notice=Saved+%C3%A9; wendrix_error=Oops"}});
  http::Recorder w;
  // Building the view is what takes the messages: it reads both cookies and puts their removal on
  // the response. Max-Age=0 makes the browser drop them, so the next page no longer shows them.
  // This has to happen before the body is written, while headers can still be added.
  View v = ps.srv.view(w, r, "");
  EXPECT_EQ(v.Notice, "Saved é");
  EXPECT_EQ(v.Err, "Oops");
  const auto cleared = w.Header().Values("Set-Cookie");
  EXPECT_EQ(cleared.size(), 2u);
  for (const auto& c : cleared) EXPECT_THAT(c, HasSubstr("Max-Age=0"));
  ps.srv.render(w, "page", std::move(v));
  EXPECT_THAT(w.Body(),
              HasSubstr(R"(<div class="flash flash-notice" role="status">Saved é</div>)"));
  EXPECT_THAT(w.Body(), HasSubstr(R"(<div class="flash flash-error" role="alert">Oops</div>)"));
}

// The picker's return address comes from the request: it is escaped like any other value and
// never enters the page as markup.
TEST(View, HostileReturnAddressIsEscaped) {
  PageServer ps;
  auto r = request(R"(/x"><script>alert(1)</script>?q="'><img src=x onerror=alert(2)>)");
  const std::string page = renderPage(ps.srv, r, "");
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(page, Not(HasSubstr("<img src=x")));
  // The path part is percent-encoded: the quote becomes %22, > becomes %3E and < becomes %3C, so
  // the value attribute is not closed early.
  EXPECT_THAT(page, HasSubstr(R"(name="back" value="/x%22%3E%3Cscript%3E)"));
  // The query keeps its characters and is escaped as HTML instead, hence entities here and percent
  // codes above.
  EXPECT_THAT(page, HasSubstr("&lt;img src=x onerror=alert(2)&gt;"));
}

TEST(View, PageFieldsReachTheTemplates) {
  PageServer ps;
  auto t = parse({{"x.html", R"({{define "x"}}{{.Repo.Name}}|{{.Page}}|{{.Title}}{{end}})"}});
  ASSERT_TRUE(t);
  ps.srv.tmpl = t;
  auto r = request("/");
  http::Recorder w;
  View v = ps.srv.view(w, r, "Garden");
  v.Page = "overview";
  // Set adds a field that belongs to one page, and the template reads it with the same dot syntax
  // as the common fields. The < in the name shows that such values are escaped on output.
  v.Set("Repo", tmpl::Value(tmpl::Map{{"Name", "garden<"}}));
  ps.srv.render(w, "x", std::move(v));
  EXPECT_EQ(w.Body(), "garden&lt;|overview|Garden");
}

TEST(Render, WritesThePageWithItsContentType) {
  PageServer ps;
  auto r = request("/");
  http::Recorder w;
  View v = ps.srv.view(w, r, "");
  ps.srv.render(w, "page", std::move(v));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(w.Body(), HasSubstr("<!DOCTYPE html>"));
  EXPECT_THAT(w.Body(), HasSubstr("<p>body</p>"));
  EXPECT_THAT(w.Body(), HasSubstr(R"(<script src="/assets/langpick.js"></script>)"));
  EXPECT_TRUE(ps.logged.lines.empty());
}

// A page that fails while it is made sends nothing of itself: the failure is logged and the
// answer says it failed.
TEST(Render, FailureIsLoggedAndSendsNoPartialPage) {
  PageServer ps;
  // dict with a single argument parses but fails when executed, after "before" has already been
  // produced. That makes it a test of output being held back until the whole page has succeeded.
  ps.srv.tmpl = parse({kPage, {"bad.html", R"({{define "bad"}}<p>before</p>{{dict "a"}}{{end}})"}});
  // The second name fails differently, because no template has it, yet must give the same 500 and
  // the same log line.
  for (const char* name : {"bad", "no-such-page"}) {
    ps.logged.lines.clear();
    auto r = request("/");
    http::Recorder w;
    View v = ps.srv.view(w, r, "");
    ps.srv.render(w, name, std::move(v));
    EXPECT_EQ(w.Code(), 500) << name;
    EXPECT_THAT(w.Body(), Not(HasSubstr("before"))) << name;
    // Fatal, because the checks below index lines[0].
    ASSERT_EQ(ps.logged.lines.size(), 1u) << name;
    EXPECT_THAT(ps.logged.lines[0], HasSubstr("msg=sjabloon"));
    EXPECT_THAT(ps.logged.lines[0], HasSubstr(std::string("name=") + name));
    EXPECT_THAT(ps.logged.lines[0], HasSubstr("err="));
  }
}

TEST(Templates, BuiltinSetParsesAndHoldsTheSharedPieces) {
  Server srv;
  srv.mustTemplates();
  ASSERT_TRUE(srv.tmpl);
  for (const char* name :
       {"layout-start", "layout-end", "reposide", "groupside", "adminnav", "helpside", "infoside",
        "dashside", "namemark", "usermark", "staricon", "starbtn", "copybtn", "starcopy"}) {
    EXPECT_TRUE(srv.tmpl->Has(name)) << name;
  }
  // Keeping this pointer holds the first set in memory, so a rebuilt set could not end up at the
  // same address and pass the comparison.
  auto first = srv.tmpl;
  srv.mustTemplates();
  EXPECT_EQ(srv.tmpl, first) << "built once";
}

TEST(Templates, ParseErrorNamesFileAndLine) {
  // The if is never closed, so the parser reaches the end of the text with the block still open.
  auto t = Templates::Parse(builtinPlus({{"broken.html", "<p>\n{{if .X}}\n"}}));
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Text(), HasSubstr("broken.html:"));
}

// Runs a template text with the functions of the language.
std::string run(std::string_view text, std::string_view lang = "en",
                tmpl::Value data = tmpl::Value()) {
  // Text outside any define is executed under its file's name, which is why Execute is asked for
  // "f.html".
  auto t = Templates::Parse(std::vector<tmpl::Source>{{"f.html", std::string(text)}});
  // Failures come back as text with a prefix, so a case that breaks shows its reason in the
  // comparison instead of stopping the table.
  if (!t) return "parse: " + t.error().Text();
  std::string out;
  auto done = (*t)->Execute(out, "f.html", data, lang);
  if (!done) return "error: " + done.error().Text();
  return out;
}

TEST(Functions, Cases) {
  // 19723 days after 1 January 1970 is 1 January 2024, and 277 more in that leap year give 4
  // October.
  const base::Time day = base::Time{} + std::chrono::days(20000);  // 4 October 2024.
  struct Case {
    std::string name, text, lang, want;
  };
  const Case kCases[] = {
      {"short of a full id", R"({{short "0123456789abcdef0123456789abcdef01234567"}})", "en",
       "0123456789"},
      {"short of a short text", R"({{short "abc"}})", "en", "abc"},
      {"short of exactly ten", R"({{short "0123456789"}})", "en", "0123456789"},
      {"initial", R"({{initial "  élan"}})", "en", "É"},
      {"initial of empty", R"({{initial ""}}{{initial "   "}})", "en", "??"},
      {"tn one", R"({{tn 1 "count.branch.one" "count.branch.many"}})", "en", "1 branch"},
      {"tn zero", R"({{tn 0 "count.branch.one" "count.branch.many"}})", "en", "0 branches"},
      {"tn two", R"({{tn 2 "count.branch.one" "count.branch.many"}})", "en", "2 branches"},
      {"presetName known", R"({{presetName "slack"}})", "en", "Slack"},
      {"presetName unknown", R"({{presetName "homebrew"}})", "en", "homebrew"},
      {"presetName unknown in cuneiform", R"({{presetName "homebrew"}})", "cuneiform", "homebrew"},
      {"join", R"({{join (splitPath "a/b/c") ", "}})", "en", "a, b, c"},
      {"splitPath empty", R"({{len (splitPath "")}})", "en", "0"},
      {"splitPath keeps empty parts", R"({{len (splitPath "a//b")}})", "en", "3"},
      {"iconOf", R"({{iconOf "main.go"}} {{iconOf "README"}} {{iconOf "LICENSE.md"}})", "en",
       "code md md"},
      {"tileHue", R"({{tileHue "a"}} {{tileHue " AB "}})", "en", "hue1 hue3"},
      {"urlPath escapes each segment",
       R"(<a href="/o/r/-/blob/{{urlPath "x#y/why?.txt"}}">{{urlPath "100%25 é.txt"}}</a>)", "en",
       R"(<a href="/o/r/-/blob/x%23y/why%3F.txt">100%2525%20%C3%A9.txt</a>)"},
      {"t with arguments", R"({{t "repo.pushedAt" "today"}})", "en", "Pushed today"},
      {"t in cuneiform", R"({{t "nav.help"}})", "cuneiform", i18n::Transliterate("Help")},
      {"roleName", R"({{roleName "maintainer"}})", "en", "Maintainer"},
      {"visName", R"({{visName "public"}})", "en", "Public"},
      {"date", R"({{date .When}}|{{date .Zero}}|{{date .Missing}})", "en", "4 October 2024||"},
      {"pushedLabel", R"({{pushedLabel .Repo}}|{{pushedLabel .Never}})", "en",
       "Pushed 4 October 2024|No pushes yet"},
      {"mb", R"({{mb 3145728}} {{printf "%.1f" (mb 1572864)}})", "en", "3 1.5"},
      {"printf", R"({{printf "%s=%d" "n" 4}})", "en", "n=4"},
      {"protocols", R"({{wxprotocol}} {{wxminprotocol}})", "en", "1 1"},
      {"adminpage",
       R"({{adminpage "setup"}} {{adminpage "adminbackupserver"}} {{adminpage "dashboard"}})", "en",
       "true true false"},
      {"admintabs",
       R"({{range admintabs "adminbackupserver" true}}{{.Key}} {{.Href}} {{.On}};{{end}})", "en",
       "admin.tab.users /admin/users false;admin.tab.runner /admin/runner false;"
       "admin.tab.storage /setup false;admin.tab.pipelines /admin/pipelines false;"
       "admin.tab.backup /admin/backup true;"},
      // Without CI the runner's tab, whose page would only say so, is left out.
      {"admintabs without CI", R"({{range admintabs "adminusers" false}}{{.Key}} {{.On}};{{end}})",
       "en",
       "admin.tab.users true;admin.tab.storage false;admin.tab.pipelines false;"
       "admin.tab.backup false;"},
      {"tip is markup", R"({{tip "tip.info"}})", "en",
       R"(<span class="tip"><span class="tip-i" role="button" tabindex="0" aria-expanded="false" )"
       R"(aria-label="More information" aria-describedby="tip-tip-info">i</span>)"
       R"(<span class="tip-b" role="tooltip" id="tip-tip-info">More information</span></span>)"},
      {"dict", R"({{with dict "a" 1 "b" "x"}}{{.a}}{{.b}}{{end}})", "en", "1x"},
  };
  // One set of data serves all cases. Zero and Never hold a default Time, which counts as not set:
  // date writes nothing and pushedLabel says there are no pushes. Missing is left out of the map
  // on purpose, and date writes nothing for it either.
  const tmpl::Value data(tmpl::Map{{"When", day},
                                   {"Zero", base::Time{}},
                                   {"Repo", tmpl::Map{{"PushedAt", day}}},
                                   {"Never", tmpl::Map{{"PushedAt", base::Time{}}}}});
  for (const auto& c : kCases) EXPECT_EQ(run(c.text, c.lang, data), c.want) << c.name;
}

TEST(Functions, DictNeedsPairsWithTextKeys) {
  for (const char* text : {R"({{dict "a" 1 "b"}})", R"({{dict 1 2}})"}) {
    // Called directly rather than through run, which would reduce the error to text and leave
    // nothing to compare with errDict. Both texts parse, since the arguments are checked when dict
    // is called.
    auto t = Templates::Parse(std::vector<tmpl::Source>{{"f.html", text}});
    ASSERT_TRUE(t);
    std::string out;
    auto done = (*t)->Execute(out, "f.html", tmpl::Value(), "en");
    ASSERT_FALSE(done) << text;
    EXPECT_TRUE(done.error().Is(errDict)) << text;
    EXPECT_EQ(errDict.Text(), "dict");
  }
}

TEST(Functions, UnknownFunctionIsAParseError) {
  // Function names are resolved while parsing, so a misspelt one is found before any page is
  // executed.
  auto t = Templates::Parse(std::vector<tmpl::Source>{{"f.html", "{{nosuchfunc 1}}"}});
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().Text(), HasSubstr("nosuchfunc"));
}

// The name is trimmed and lower-cased, then folded from zero as h * 33 + next value, and the
// result is taken modulo 8. For "ab" that is 3299 = 412 * 8 + 3, hence hue3. An empty or blank
// name leaves zero, hence hue0.
TEST(PageHelpers, TileHue) {
  EXPECT_EQ(tileHue("a"), "hue1");   // 97 mod 8.
  EXPECT_EQ(tileHue("ab"), "hue3");  // 97 * 33 + 98 = 3299.
  EXPECT_EQ(tileHue(""), "hue0");
  EXPECT_EQ(tileHue("  "), "hue0");
  EXPECT_EQ(tileHue(" Ann\t"), tileHue("ann"));
  // Lower-casing has to cover letters outside ASCII as well, or these two spellings would get
  // different colours.
  EXPECT_EQ(tileHue("ÉLAN"), tileHue("élan"));
  // A long name wraps around in 64 bits; the result stays a valid class.
  const std::string hue = tileHue(std::string(200, 'z'));
  // Four characters are "hue" and a single digit, which modulo 8 keeps between 0 and 7.
  EXPECT_EQ(hue.size(), 4u);
  EXPECT_TRUE(hue[3] >= '0' && hue[3] <= '7');
}

TEST(PageHelpers, InitialOf) {
  EXPECT_EQ(initialOf("ann"), "A");
  EXPECT_EQ(initialOf("\t  éva"), "É");
  EXPECT_EQ(initialOf("ß"), "ß");  // No single upper-case character.
  // The byte 0xFF cannot occur in UTF-8, so the answer is the replacement character U+FFFD, whose
  // three bytes are expected here. The literal is split because a, b and c are hex digits and
  // would otherwise be read as part of the escape.
  EXPECT_EQ(initialOf("\xff"
                      "abc"),
            "\xEF\xBF\xBD");
  EXPECT_EQ(initialOf(""), "?");
  EXPECT_EQ(initialOf(" \n "), "?");
}

TEST(PageHelpers, FileIcon) {
  struct Case {
    std::string name, type, want;
  };
  // Case is ignored in names and extensions. A tree is a directory whatever its name.
  // "license.txt" and "readme.txt" are recognised by the part before the dot, but "licenses" is
  // not, so that part must match in full. A name with neither a known extension nor a known stem,
  // such as "archive.tar.gz", gets the plain file icon.
  const Case kCases[] = {
      {"src", "tree", "dir"},
      {"main.C", "blob", "code"},
      {"x.py", "blob", "code"},
      {"notes.markdown", "blob", "md"},
      {"logo.SVG", "blob", "img"},
      {"a.lock", "blob", "cfg"},
      {"COPYING", "blob", "lic"},
      {"license.txt", "blob", "lic"},
      {"LICENSE", "blob", "lic"},
      {"readme.txt", "blob", "md"},
      {"Makefile", "blob", "file"},
      {"licenses", "blob", "file"},
      {"archive.tar.gz", "blob", "file"},
  };
  for (const auto& c : kCases) EXPECT_EQ(fileIcon(c.name, c.type), c.want) << c.name;
}

}  // namespace
}  // namespace wendrix::server
