/*
 * Checks the markup of a language menu and the filter for the path a visitor is sent back to. Two
 * tests compare the whole output of HTML with files stored beside the test, so a change to the
 * markup means changing those files too. The others search the output for fragments or collect the
 * offered language codes. SafeBack is driven by a table of inputs and wanted results. The tests
 * share no state and can run in any order.
 */
#include "langpick/langpick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/testutil.h"

namespace wendrix::langpick {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The expected fragment kept beside the test, without the file's final line feed.
std::string expected(const std::string& name) {
  // EXPECT_TRUE does not leave the function, so a file that cannot be read is reported by name and
  // then treated as empty text.
  auto text = base::ReadFile(testing::SourceDir() + "/tests/langpick/" + name);
  EXPECT_TRUE(text) << name;
  std::string s = text ? *text : "";
  // Only one line feed is dropped, and back() must not be called on an empty string.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(LangpickHTML, DutchWithCsrfMatchesExpectedFile) {
  EXPECT_EQ(HTML(i18n::Lang("nl"), "/-/lang", "/ann/garden?tab=files", "csrf", "tok123"),
            expected("nl.html"));
}

TEST(LangpickHTML, CuneiformWithoutSignInMatchesExpectedFile) {
  EXPECT_EQ(HTML(i18n::Lang("cuneiform"), "/-/lang", "/", "", ""), expected("cuneiform.html"));
}

TEST(LangpickHTML, MenuOrderSkipsTheCurrentLanguage) {
  auto order = [](const std::string& html) {
    std::string codes;
    for (std::size_t at = 0; (at = html.find("name=\"lang\" value=\"", at)) != std::string::npos;) {
      // The marker is 19 characters long, so this lands on the code itself; the next search starts
      // there and finds the following entry.
      at += 19;
      codes += html.substr(at, 2) + " ";
    }
    return codes;
  };
  EXPECT_EQ(order(HTML(i18n::Lang("nl"), "/-/lang", "/", "", "")), "en de fr ");
  EXPECT_EQ(order(HTML(i18n::Lang("en"), "/-/lang", "/", "", "")), "nl de fr ");
  EXPECT_EQ(order(HTML(i18n::Lang("fr"), "/-/lang", "/", "", "")), "nl en de ");
  EXPECT_EQ(order(HTML(i18n::Lang("cuneiform"), "/-/lang", "/", "", "")), "nl en de fr ");
}

TEST(LangpickHTML, EscapesEveryValueItWrites) {
  std::string html = HTML(i18n::Lang("de"), "/-/lang?x=\"<a>\"", "/a?q=\"><script>x</script>&'",
                          "cs\"rf", "t<o>k");
  EXPECT_THAT(html, HasSubstr("name=\"back\" value=\"/a?q=&#34;&gt;&lt;script&gt;x&lt;/script&gt;"
                              "&amp;&#39;\""));
  EXPECT_THAT(html, HasSubstr("name=\"cs&#34;rf\" value=\"t&lt;o&gt;k\""));
  EXPECT_THAT(html, HasSubstr("action=\"/-/lang?x=&#34;&lt;a&gt;&#34;\""));
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
  // A display name with a character that needs escaping would be escaped too; the names are
  // plain today, so check the one non-ASCII name comes through intact.
  EXPECT_THAT(html, HasSubstr("title=\"Français\""));
}

TEST(LangpickHTML, NoHiddenFieldWithoutAName) {
  // The field's value is given but its name is empty: the name alone decides, and the back field
  // is still written.
  std::string html = HTML(i18n::Lang("en"), "/-/lang", "/x", "", "ignored");
  EXPECT_THAT(html, Not(HasSubstr("ignored")));
  EXPECT_THAT(html, Not(HasSubstr("csrf")));
  EXPECT_THAT(html, HasSubstr("<input type=\"hidden\" name=\"back\" value=\"/x\">"));
}

TEST(SafeBack, Cases) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // A refused path is replaced whole, not cleaned: "/a\r" gives "/", not "/a". Bytes above 0x7f
  // are not refused as such, since C3 A9 passes while C2 85 does not. The nul row passes its
  // length, 4, because a plain literal would end at "/a".
  const Case cases[] = {
      {"path with query", "/owner/repo?tab=files", "/owner/repo?tab=files"},
      {"root", "/", "/"},
      {"unicode path", "/ann/tuin/blob/main/caf\xC3\xA9.md", "/ann/tuin/blob/main/caf\xC3\xA9.md"},
      {"empty", "", "/"},
      {"relative", "owner/repo", "/"},
      {"scheme", "https://evil.example/", "/"},
      {"two slashes", "//evil.example", "/"},
      {"slash backslash", "/\\evil.example", "/"},
      {"backslash later", "/a\\b", "/"},
      {"line feed", "/a\nLocation: x", "/"},
      {"carriage return", "/a\r", "/"},
      {"tab between slashes", "/\t/evil.example", "/"},
      {"tab later", "/a\tb", "/"},
      {"blank", "/a b", "/"},
      {"nul", std::string("/a\0b", 4), "/"},
      {"del", "/a\x7f", "/"},
      {"C1 control", "/a\xC2\x85", "/"},
      {"no-break space", "/a\xC2\xA0", "/"},
      {"line separator", "/a\xE2\x80\xA8", "/"},
      {"ideographic space", "/\xE3\x80\x80/evil.example", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeBack(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace wendrix::langpick
