/*
 * Checks the text helpers behind the cards, from cutting, wrapping and escaping to taking prose
 * out of Markdown and lines out of source. The larger tests run a table of inputs through one
 * function and print the case's name or input on failure, so a new edge case is one more row.
 * ParseLines and Snippet meet in LineRange, the first producing it and the second using it. The
 * tests share no state and can run in any order.
 */
#include "card/text.h"

#include <gtest/gtest.h>

#include <limits>

#include "card/card.h"

namespace wendrix::card {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// With a limit n above zero, a longer text keeps n - 1 characters and then gets the ellipsis, so
// the result is at most n long. "abc defgh" at 5 keeps "abc ", loses the blank and ends up four
// characters long. A limit of zero or less means no cut.
TEST(Clip, Cases) {
  struct Case {
    const char* name;
    std::string text;
    int n;
    std::string want;
  };
  const Case kCases[] = {
      {"exactly n", "abcde", 5, "abcde"},
      {"n + 1 keeps n - 1 and the ellipsis", "abcdef", 5, "abcd\u2026"},
      {"blank before the cut is trimmed", "abc defgh", 5, "abc\u2026"},
      {"zero limit", "abcdef", 0, "abcdef"},
      {"negative limit", "abcdef", -3, "abcdef"},
      {"limit one", "abc", 1, "\u2026"},
      {"characters, not bytes", "\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9\u00e9"},
      {"multi-byte cut", "\u00e9\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9\u2026"},
      {"a bad byte counts as one and is repaired when kept",
       "a\xff"
       "bcd",
       4,
       "a\xef\xbf\xbd"
       "b\u2026"},
      {"a bad byte in a short text stays", "a\xff", 4, "a\xff"},
      {"unicode blank trimmed", "ab\u00a0cdef", 4, "ab\u2026"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Clip(c.text, c.n), c.want) << c.name;
}

// The result is the first paragraph that still has text after cleaning, its lines joined by
// blanks. Markers such as > and - are dropped at the paragraph's start alone, hence "quoted >
// more".
TEST(Excerpt, Cases) {
  struct Case {
    const char* name;
    std::string md;
    int n;
    std::string want;
  };
  const Case kCases[] = {
      {"heading, blank, two prose lines with emphasis",
       "# Title\n\nA *fast* tool\nfor **everyone**.\n\nSecond paragraph.", 180,
       "A fast tool for everyone."},
      {"link text kept, target dropped", "See [the docs](https://x.test/d) now.", 180,
       "See the docs now."},
      {"empty link text", "a [](x) b", 180, "a b"},
      {"image removed", "![logo](logo.png) Hello", 180, "Hello"},
      {"html tags removed", "<p align=\"center\">Hi <b>there</b></p>", 180, "Hi there"},
      {"fenced code removed", "```\ncode\n```\n\nProse.", 180, "Prose."},
      {"underscores inside words deleted", "Set my_var to `x`.", 180, "Set myvar to x."},
      {"only headings and code", "# A\n## B\n```go\nx := 1\n```\n", 180, ""},
      {"fence inside a line joins the words around it", "before ```x``` after", 180,
       "before after"},
      {"fence across lines keeps one paragraph", "one ```a\nb``` two", 180, "one two"},
      {"quote marker at the start only", "> quoted\n> more", 180, "quoted > more"},
      {"list marker at the start", "- item one\n- item two", 180, "item one - item two"},
      {"heading closes the paragraph", "first\n# heading\nsecond", 180, "first"},
      {"empty paragraph after cleaning is skipped", "***\n\nreal text", 180, "real text"},
      {"clipped", "abcdefghij", 5, "abcd\u2026"},
      {"crlf lines", "# T\r\n\r\nline one\r\nline two\r\n", 180, "line one line two"},
      {"empty", "", 180, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Excerpt(c.md, c.n), c.want) << c.name;
}

// One leading # is removed before blanks are trimmed, so "#  L7" parses and " #L10" does not. A
// range holds at most 12 lines: L3-40 ends at 3 + 11 = 14. Rejected input gives a default
// LineRange.
TEST(ParseLines, Cases) {
  struct Case {
    const char* sel;
    LineRange want;
  };
  // The last row starts at kMax - 7. Adding 11 for the longest range would overflow, so the end
  // stays at kMax.
  const Case kCases[] = {
      {"L10", {10, 10, true}},
      {"l10", {10, 10, true}},
      {"#L10", {10, 10, true}},
      {"10", {10, 10, true}},
      {"L3-40", {3, 14, true}},
      {"L3-14", {3, 14, true}},
      {"L3-15", {3, 14, true}},
      {"#L2-4", {2, 4, true}},
      {" L7 ", {7, 7, true}},
      {"#  L7", {7, 7, true}},
      {"L5-3", {}},
      {"L0", {}},
      {"L0-3", {}},
      {"L10-L20", {}},
      {" #L10", {}},
      {"##L10", {}},
      {"L", {}},
      {"", {}},
      {"L1-", {}},
      {"x10", {}},
      {"L99999999999999999999", {kMax, kMax, true}},
      {"L9223372036854775800-99999999999999999999", {kMax - 7, kMax, true}},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseLines(c.sel), c.want) << c.sel;
}

// A default range means the first eight lines, while a set range is cut to the lines that exist
// and gives an empty text when there are none.
TEST(Snippet, Cases) {
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  struct Case {
    const char* name;
    std::string src;
    LineRange range;
    std::string want;
  };
  // "a\n\n\n" splits into a and three empty lines. One final empty line is dropped, and joining
  // the other three lines gives "a\n\n".
  const Case kCases[] = {
      {"no range gives lines 1 to 8", ten, {}, "1\n2\n3\n4\n5\n6\n7\n8"},
      {"range", ten, {3, 5, true}, "3\n4\n5"},
      {"start 0 starts at line 1", ten, {0, 2, true}, "1\n2"},
      {"range past the end", ten, {9, 20, true}, "9\n10"},
      {"range wholly past the end", ten, {11, 12, true}, ""},
      {"crlf", "a\r\nb\r\nc\r\n", {}, "a\nb\nc"},
      {"one final empty line ignored, others kept", "a\n\n\n", {1, 5, true}, "a\n\n"},
      {"empty source", "", {}, ""},
      {"a lone carriage return stays", "a\rb\n", {}, "a\rb"},
      {"huge range", ten, {kMax, kMax, true}, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Snippet(c.src, c.range), c.want) << c.name;
}

TEST(Blurb, Cases) {
  auto blurb = [](std::string desc, std::vector<std::string> facts) {
    Meta m;
    m.Description = std::move(desc);
    m.Facts = std::move(facts);
    return m.Blurb();
  };
  EXPECT_EQ(blurb("a\nb", {"x", "y"}), "a / b \u00b7 x \u00b7 y");
  EXPECT_EQ(blurb("", {"x", "y"}), "x \u00b7 y");
  EXPECT_EQ(blurb("", {}), "");
  EXPECT_EQ(blurb("  only   text\t", {}), "only text");
  // The trailing line break counts too: it leaves a slash before the first fact.
  EXPECT_EQ(blurb("code\n  indented\n", {"L1-2"}), "code / indented / \u00b7 L1-2");
  EXPECT_EQ(blurb("a\u2003b", {}), "a b");
  // A file card's lines may be long: the text preview keeps the preview's length of them.
  const std::string line(80000, 'x');
  // The ellipsis is the last of the kDescriptionLimit characters. The fact is added after the cut
  // and does not count towards the limit.
  EXPECT_EQ(blurb(line + "\n" + line, {"acme/rocket"}),
            std::string(kDescriptionLimit - 1, 'x') + "\u2026 \u00b7 acme/rocket");
}

TEST(Wrap, Cases) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(wrap("", 10, 2), Lines{});
  EXPECT_EQ(wrap(" \n\t ", 10, 2), Lines{});
  EXPECT_EQ(wrap("a b c", 10, 0), Lines{});
  EXPECT_EQ(wrap("aaa bbb ccc", 7, 3), (Lines{"aaa bbb", "ccc"}));
  // Words left over after the last allowed line are dropped without an ellipsis.
  EXPECT_EQ(wrap("aaa bbb ccc ddd eee", 7, 2), (Lines{"aaa bbb", "ccc ddd"}));
  EXPECT_EQ(wrap("aaa\nbbb", 20, 2), (Lines{"aaa bbb"}));
  // A word longer than the width is a line of its own, never broken.
  EXPECT_EQ(wrap("ab " + std::string(40, 'x') + " cd", 32, 3),
            (Lines{"ab", std::string(40, 'x'), "cd"}));
  // Width counts characters, not bytes.
  EXPECT_EQ(wrap("\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9", 7, 2),
            (Lines{"\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9"}));
}

TEST(XmlText, EscapesAndRepairs) {
  EXPECT_EQ(xmlText("a\"b'c&d<e>f"), "a&#34;b&#39;c&amp;d&lt;e&gt;f");
  // An XML parser turns a bare tab or line break in an attribute value into a blank; a character
  // reference keeps it.
  EXPECT_EQ(xmlText("\t\n\r"), "&#x9;&#xA;&#xD;");
  // XML 1.0 does not allow this control character even as a reference, so it is replaced, not
  // escaped.
  EXPECT_EQ(xmlText(std::string("a\x01z", 3)), "a\uFFFDz");
  // The length is passed because a plain literal would end at the NUL and give an empty string.
  EXPECT_EQ(xmlText(std::string("\0", 1)), "\uFFFD");
  EXPECT_EQ(xmlText("x\xffy"), "x\uFFFDy");
  EXPECT_EQ(xmlText("\uFFFE"), "\uFFFD");
  EXPECT_EQ(xmlText("\u00e9\U0001F600\uFFFD"), "\u00e9\U0001F600\uFFFD");
}

TEST(ClipInitial, Cases) {
  EXPECT_EQ(clipInitial("  rocket"), "R");
  EXPECT_EQ(clipInitial("\u00e9t\u00e9"), "\u00c9");
  EXPECT_EQ(clipInitial("   "), "");
  EXPECT_EQ(clipInitial(""), "");
  EXPECT_EQ(clipInitial("\xff"
                        "abc"),
            "\uFFFD");
  EXPECT_EQ(clipInitial("7up"), "7");
  // One character to one: the German sharp s has no single upper-case character.
  EXPECT_EQ(clipInitial("\u00df"), "\u00df");
}

}  // namespace
}  // namespace wendrix::card
