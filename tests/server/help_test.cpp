// The help pages: language choice and fallback, titles and summaries, links between documents,
// and the routes through the whole handler.
#include "server/help/help.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/utf8.h"
#include "site.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The Dutch, English and French texts share the heading "# Runners", so each expected start runs
// on into the first sentence; the heading alone would not tell those languages apart.
TEST(Help, SourceByLanguage) {
  struct Case {
    std::string lang;
    std::string starts;
    bool fallback;
  };
  const Case kCases[] = {
      {"nl", "# Runners\n\nEen runner", false},     {"en", "# Runners\n\nA runner", false},
      {"de", "# Runner\n\nEin Runner", false},      {"fr", "# Runners\n\nUn runner", false},
      {"cuneiform", "# Runners\n\nA runner", true},
  };
  for (const Case& c : kCases) {
    HelpSource src = helpSource("runner", c.lang);
    EXPECT_TRUE(src.Text.starts_with(c.starts)) << c.lang;
    EXPECT_EQ(src.Fallback, c.fallback) << c.lang;
  }
  // No translation of its own: the English text, marked as another language.
  EXPECT_TRUE(helpSource("CI", "cuneiform").Fallback);
  EXPECT_FALSE(helpSource("CI", "en").Fallback);
  EXPECT_FALSE(helpSource("CI", "nl").Fallback);
  // A name that yields no document comes back with empty Text, not as an error, so a caller has to
  // look at the text before rendering it.
  EXPECT_TRUE(helpSource("VRAGEN", "nl").Text.empty());
}

TEST(Help, TitleAndSummary) {
  struct Case {
    std::string name, text, title, summary;
  };
  const std::string long_line(200, 'x');
  // The plain case shows the rules together: text before the title is skipped, the title is
  // trimmed, a subheading is not taken as summary, the paragraph's lines are joined by one space,
  // and the blank line ends it before "later".
  const Case kCases[] = {
      {"plain", "intro\n# Title \n\n## Sub\n\nFirst line\nsecond line\n\nlater", "Title",
       "First line second line"},
      {"empty title does not count", "# \n# Real\ntext", "Real", "text"},
      {"links, code and strong", "# T\n| a | b |\nSee [the docs](CI.md#x) and `code` **now**", "T",
       "See the docs and code now"},
      {"fence ends the paragraph", "# T\nabc\n```\ncode\n```", "T", "abc"},
      {"long line", "# T\n" + long_line, "T", std::string(157, 'x') + "…"},
  };
  for (const Case& c : kCases) {
    HelpMeta m = helpMeta(c.text);
    EXPECT_EQ(m.Title, c.title) << c.name;
    EXPECT_EQ(m.Summary, c.summary) << c.name;
  }
  // The ellipsis is one character but three bytes in UTF-8: 157 + 1 gives the 158 counted here,
  // while the string's size is 157 + 3 = 160 bytes.
  EXPECT_EQ(base::RuneCount(helpMeta("# T\n" + long_line).Summary), 158u);
}

TEST(Help, LinksBetweenDocuments) {
  std::string html = renderHelp(
      "See [live](CI.md#live-log), [runners](runner.md), [plans](ROADMAP.md), "
      "[english](runner.en.md) and [away](https://example.org/x.md).");
  // A relative link loses its .md, takes the document's slug and keeps its fragment:
  // CI.md#live-log becomes /help/ci#live-log.
  EXPECT_THAT(html, HasSubstr("href=\"/help/ci#live-log\""));
  EXPECT_THAT(html, HasSubstr("href=\"/help/runners\""));
  EXPECT_THAT(html, HasSubstr("href=\"/help/roadmap\""));
  // Only a whole document name is turned into its slug. "runner.en" is not one, so this link does
  // not end at /help/runners and keeps its extension.
  EXPECT_THAT(html, HasSubstr("href=\"/help/runner.en.md\""));
  EXPECT_THAT(html, HasSubstr("href=\"https://example.org/x.md\""));
  EXPECT_EQ(helpSlugFor("auth"), "auth");
  // The capital shows that the lookup ignores case: "Runner" finds the same slug that the link to
  // runner.md gets above.
  EXPECT_EQ(helpSlugFor("Runner"), "runners");
  EXPECT_EQ(helpSlugFor("ROADMAP"), "roadmap");
}

// Every document in every language says what it means in the Markdown the renderer knows: no
// paragraph holds a list number, a bullet or a quote sign that a reader would see as text, and
// no heading keeps its anchor mark.
TEST(Help, EveryPageRendersAsWritten) {
  // The dot does not match a newline in this regex grammar, hence [\s\S]. The lazy *? stops at the
  // first closing tag, so two paragraphs are not taken as one.
  const std::regex paragraph("<p>([\\s\\S]*?)</p>");
  // A line inside a paragraph that starts like a block the renderer does not make.
  const std::regex stray("(^|\n)\\s*([0-9]+[.)]\\s|[-*+]\\s|&gt;)");
  int rendered = 0;
  for (const HelpEntry& e : helpTable()) {
    for (const char* lang : {"nl", "en", "fr", "de"}) {
      HelpSource src = helpSource(e.Doc, lang);
      // An empty text ends the whole test here, since nothing after it would mean much; the other
      // checks go on to the next page.
      ASSERT_FALSE(src.Text.empty()) << e.Doc << " " << lang;
      EXPECT_FALSE(src.Fallback) << e.Doc << " " << lang;
      const std::string html = renderHelp(src.Text);
      ++rendered;
      // The iterator points into html, so html has to be a named string that outlives the loop.
      for (std::sregex_iterator p(html.begin(), html.end(), paragraph), end; p != end; ++p) {
        // The match m keeps positions in this string and is read again in the failure message, so
        // the paragraph is copied into a variable first.
        const std::string body = (*p)[1];
        std::smatch m;
        EXPECT_FALSE(std::regex_search(body, m, stray))
            << e.Doc << " " << lang << ": a paragraph shows \"" << m.str(2) << "\" as text:\n"
            << body.substr(0, 300);
      }
      EXPECT_THAT(html, Not(HasSubstr("{#"))) << e.Doc << " " << lang;
    }
  }
  EXPECT_EQ(rendered, 4 * static_cast<int>(helpTable().size()));
}

TEST(Help, Pages) {
  Site site;
  auto de = site.SignIn("dora", base::Now() + std::chrono::hours(1), "de");
  auto nl = site.SignIn("nico", base::Now() + std::chrono::hours(1), "nl");
  auto cu = site.SignIn("cuno", base::Now() + std::chrono::hours(1), "cuneiform");
  // A null session sends no cookie, which makes the request that of a reader who is not signed in.
  auto get = [&](const std::string& path, const store::Session* s) {
    http::Headers h;
    if (s) h.Add("Cookie", "wendrix_session=" + s->ID);
    return site.Do("GET", path, h);
  };
  struct Case {
    std::string name, path;
    const store::Session* who;
    int code;
    std::vector<std::string> has, lacks;
  };
  // The English page is expected with Dutch heading ids such as "netwerk": the id does not follow
  // from the translated heading's words. The text flash-notice stands for the note that the page
  // is not in the reader's language, so it is listed under lacks wherever a translation exists.
  const Case kCases[] = {
      {"english reader",
       "/help/runners",
       nullptr,
       200,
       {"A runner runs", "/help/ci#live-log", R"(<h2 id="ingebouwde-runner">Built-in runner</h2>)",
        R"(<h2 id="globale-runners">Global runners</h2>)", R"(<h2 id="netwerk">Network</h2>)"},
       {"flash-notice", "{#"}},
      {"german reader gets German", "/help/runners", &de, 200, {"Ein Runner"}, {"flash-notice"}},
      {"a language without translations gets English with the note",
       "/help/runners",
       &cu,
       200,
       {"A runner runs", "flash-notice"},
       {}},
      {"dutch reader gets the base",
       "/help/runners",
       &nl,
       200,
       {"Een runner voert"},
       {"flash-notice"}},
      {"slug in capitals", "/help/AUTH", nullptr, 200, {"Microsoft Entra ID"}, {}},
      {"document without slug", "/help/backup", nullptr, 404, {"404 page not found"}, {}},
      {"file name", "/help/ci.md", nullptr, 404, {"404 page not found"}, {}},
  };
  for (const Case& c : kCases) {
    auto w = get(c.path, c.who);
    EXPECT_EQ(w->Code(), c.code) << c.name;
    for (const auto& s : c.has) EXPECT_THAT(w->Body(), HasSubstr(s)) << c.name;
    for (const auto& s : c.lacks) EXPECT_THAT(w->Body(), Not(HasSubstr(s))) << c.name;
  }
  // Every document has its English text: only a reader of a language without translations
  // sees the pill, on every card.
  auto count = [](const std::string& body, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after each match and ends when find returns npos, also
    // after a match at the very end.
    for (std::size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1))
      ++n;
    return n;
  };
  auto index = get("/help", nullptr);
  ASSERT_EQ(index->Code(), 200);
  EXPECT_EQ(count(index->Body(), "class=\"pill\""), 0u);
  auto cuneiform = get("/help", &cu);
  ASSERT_EQ(cuneiform->Code(), 200);
  EXPECT_EQ(count(cuneiform->Body(), "class=\"pill\""), helpTable().size());
  // This looks for the bare word, not the class attribute, so it is stricter than the count above.
  EXPECT_THAT(get("/help", &nl)->Body(), Not(HasSubstr("pill")));
}

}  // namespace
}  // namespace wendrix::server::testing
