// The help pages: language choice and fallback, titles and summaries, links between documents,
// and the routes through the whole handler.
#include "server/help/help.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "site.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Help, SourceByLanguage) {
  struct Case {
    std::string lang;
    std::string starts;
    bool fallback;
  };
  const Case kCases[] = {
      {"nl", "# Runners\n\nEen runner", false},
      {"en", "# Runners\n\nA runner", false},
      {"de", "# Runners\n\nA runner", true},
      {"cuneiform", "# Runners\n\nA runner", true},
  };
  for (const Case& c : kCases) {
    HelpSource src = helpSource("runner", c.lang);
    EXPECT_TRUE(src.Text.starts_with(c.starts)) << c.lang;
    EXPECT_EQ(src.Fallback, c.fallback) << c.lang;
  }
  // Only the base text: English readers see it as another language.
  EXPECT_TRUE(helpSource("CI", "en").Fallback);
  EXPECT_FALSE(helpSource("CI", "nl").Fallback);
  EXPECT_TRUE(helpSource("VRAGEN", "nl").Text.empty());
}

TEST(Help, TitleAndSummary) {
  struct Case {
    std::string name, text, title, summary;
  };
  const std::string long_line(200, 'x');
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
  EXPECT_EQ(base::RuneCount(helpMeta("# T\n" + long_line).Summary), 158u);
}

TEST(Help, LinksBetweenDocuments) {
  std::string html = renderHelp(
      "See [live](CI.md#live-log), [runners](runner.md), [plans](ROADMAP.md), "
      "[english](runner.en.md) and [away](https://example.org/x.md).");
  EXPECT_THAT(html, HasSubstr("href=\"/help/ci#live-log\""));
  EXPECT_THAT(html, HasSubstr("href=\"/help/runners\""));
  EXPECT_THAT(html, HasSubstr("href=\"/help/roadmap\""));
  EXPECT_THAT(html, HasSubstr("href=\"/help/runner.en.md\""));
  EXPECT_THAT(html, HasSubstr("href=\"https://example.org/x.md\""));
  EXPECT_EQ(helpSlugFor("auth"), "auth");
  EXPECT_EQ(helpSlugFor("Runner"), "runners");
  EXPECT_EQ(helpSlugFor("ROADMAP"), "roadmap");
}

TEST(Help, Pages) {
  Site site;
  auto de = site.SignIn("dora", base::Now() + std::chrono::hours(1), "de");
  auto nl = site.SignIn("nico", base::Now() + std::chrono::hours(1), "nl");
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
  const Case kCases[] = {
      {"english reader",
       "/help/runners",
       nullptr,
       200,
       {"A runner is", "/help/ci#live-log", R"(<h2 id="ingebouwde-runner">Built-in runner</h2>)",
        R"(<h2 id="globale-runners">Global runners</h2>)", R"(<h2 id="network">Network</h2>)"},
       {"flash-notice", "{#"}},
      {"german reader gets English",
       "/help/runners",
       &de,
       200,
       {"A runner is", "flash-notice"},
       {}},
      {"dutch reader gets the base",
       "/help/runners",
       &nl,
       200,
       {"Een runner is"},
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
  // On the index every card but the translated one carries the pill for an English reader.
  auto index = get("/help", nullptr);
  ASSERT_EQ(index->Code(), 200);
  const std::string& body = index->Body();
  std::size_t pills = 0;
  for (std::size_t at = body.find("other language"); at != std::string::npos;
       at = body.find("other language", at + 1)) {
    ++pills;
  }
  EXPECT_EQ(pills, 8u);
  auto runners = body.find("href=\"/help/runners\"><strong>");
  ASSERT_NE(runners, std::string::npos);
  EXPECT_THAT(body.substr(runners, body.find("</li>", runners) - runners),
              Not(HasSubstr("other language")));
  EXPECT_THAT(get("/help", &nl)->Body(), Not(HasSubstr("pill")));
}

}  // namespace
}  // namespace wendrix::server::testing
