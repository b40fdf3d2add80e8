/*
 * Tables of inputs with their expected results for the text patterns: the issue numbers that
 * closing keywords name, the check for a full commit ID, the secret names in placeholders, and the
 * RE2 patterns for Markdown links, help links and code spans. Where a function wraps the patterns,
 * its result is compared; the bare patterns run through FullMatch or GlobalReplace, which checks
 * their capture groups as well. Row loops use EXPECT and print the row's name or text, so one run
 * shows all rows that fail. The tests share no state.
 */
#include "textpat/textpat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

namespace wendrix::textpat {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A keyword counts at the start of a word, but not after a comma: "see:fixes #6" gives 6, while
// "fix #1,fix #2" gives only 1. Zero and numbers that don't fit into 64 signed bits are dropped
// without an error.
TEST(ClosingNumbers, Cases) {
  struct Case {
    std::string_view name;
    std::vector<std::string> texts;
    // ElementsAreArray compares the order too. For "fixes #3 and fixes #1" followed by "closes #2,
    // closes #3" the result must be 3, 1, 2: the second 3 is a duplicate, and nothing is sorted.
    std::vector<std::int64_t> want;
  };
  const Case kCases[] = {
      {"fixes", {"Fixes #12"}, {12}},
      {"upper case", {"CLOSES #9"}, {9}},
      {"line feed before the number", {"closed\n#3"}, {3}},
      {"colon needs white space after the keyword", {"closes:#3"}, {}},
      {"keyword after a colon and a blank", {"Fix: resolves #7"}, {7}},
      {"keyword inside a word", {"prefix #5"}, {}},
      {"keyword glued to a word", {"unfix #5"}, {}},
      {"keyword after a colon", {"see:fixes #6"}, {6}},
      {"no word boundary after the digits", {"close #12abc"}, {}},
      {"full stop after the number", {"close #12."}, {12}},
      {"zero", {"close #0"}, {}},
      {"beyond 64 bits", {"close #99999999999999999999"}, {}},
      {"largest number", {"close #9223372036854775807"}, {9223372036854775807}},
      {"once only", {"Implemented #4 and fixed #4"}, {4}},
      {"second keyword after a comma", {"fix #1,fix #2"}, {1}},
      {"every keyword form",
       {"close #1 closes #2 closed #3 fix #4 fixes #5 fixed #6 resolve #7 resolves #8 "
        "resolved #9 implement #10 implements #11 implemented #12"},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"not a keyword", {"closing #1 fixing #2 implementation #3"}, {}},
      {"tab between keyword and number", {"fix\t#8"}, {8}},
      {"fenced block ignored", {"```\nfixes #1\n```\nfixes #2"}, {2}},
      {"inline code ignored", {"say `fixes #1` then fixes #2"}, {2}},
      {"backquotes across a line feed are no code span", {"`a\nfixes #3`"}, {3}},
      {"code span leaves a blank, so the keyword still starts a word", {"`x`fixes #4"}, {4}},
      {"order of first appearance over all texts",
       {"fixes #3 and fixes #1", "closes #2, closes #3"},
       {3, 1, 2}},
      {"nothing", {"", "plain text"}, {}},
  };
  for (const auto& c : kCases) {
    EXPECT_THAT(ClosingNumbers(c.texts), ElementsAreArray(c.want)) << c.name;
  }
}

// The lengths 39, 41, 63 and 65 stand right beside the two accepted ones, 40 and 64. The row with
// a line feed at the end demands that the whole text matches, not just its first line.
TEST(FullCommitID, Cases) {
  // Round brackets matter here: with braces, 40 and 'a' would be taken as a list of two
  // characters.
  const std::string sha1(40, 'a');
  const std::string sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name, text;
    bool want;
  };
  const Case kCases[] = {
      {"SHA-1", sha1, true},
      {"SHA-256", sha256, true},
      {"upper case", std::string(40, 'A'), false},
      {"41 digits", std::string(41, 'a'), false},
      {"63 digits", std::string(63, 'a'), false},
      {"65 digits", std::string(65, 'a'), false},
      {"39 digits", std::string(39, 'a'), false},
      {"not hexadecimal", std::string(39, 'a') + "g", false},
      {"line feed after", sha1 + "\n", false},
      {"branch name", "main", false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsFullCommitID(c.text), c.want) << c.name;
}

// Unlike ClosingNumbers, SecretNames keeps repeats: the address with A, B and A again must give
// all three in order. White space inside the braces, line feeds included, is no part of the name.
TEST(SecretPlaceholder, Cases) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"{{secret.HOOK_URL}}", {"HOOK_URL"}},
      {"{{ secret.x }}", {"x"}},
      {"{{secret._a1}}", {"_a1"}},
      {"{{\tsecret.tab\n}}", {"tab"}},
      {"{{secret.1a}}", {}},
      {"{{secrets.x}}", {}},
      {"{{secret.}}", {}},
      {"{secret.x}", {}},
      {"https://x/{{secret.A}}?t={{secret.B}}&again={{secret.A}}", {"A", "B", "A"}},
  };
  for (const auto& c : kCases) EXPECT_THAT(SecretNames(c.text), ElementsAreArray(c.want)) << c.text;
}

TEST(MarkdownLink, ReplacedByItsText) {
  struct Case {
    std::string text, want;
  };
  // The text ends at the first "]" and the target at the first ")", so "[a](x)y)" becomes "ay)".
  // An empty target still makes a link; an empty text does not.
  const Case kCases[] = {
      {"see [the guide](guide.md) now", "see the guide now"},
      {"[a](x) and [b]()", "a and b"},
      {"[](x) stays", "[](x) stays"},
      {"[a]b](x)", "[a]b](x)"},
      {"[a](x)y)", "ay)"},
      {"[multi\nline](x)", "multi\nline"},
  };
  for (const auto& c : kCases) {
    std::string s = c.text;
    re2::RE2::GlobalReplace(&s, MarkdownLink(), R"(\1)");
    EXPECT_EQ(s, c.want) << c.text;
  }
}

TEST(HelpLink, Cases) {
  struct Case {
    std::string text;
    bool match;
    std::string name, fragment;
  };
  const Case kCases[] = {
      {R"(href="/help/ci_file.md")", true, "ci_file", ""},
      {R"(href="/help/web-hooks.md#payload-1")", true, "web-hooks", "#payload-1"},
      {R"(href="/help/a.b.md")", false, "", ""},
      {R"(href="/help/.md")", false, "", ""},
      {R"(href="/help/x.markdown")", false, "", ""},
      {R"(href='/help/x.md')", false, "", ""},
      {R"(href="/help/x.md#a"b")", false, "", ""},
  };
  for (const auto& c : kCases) {
    std::string name, fragment;
    // The second group takes the fragment with its "#", and comes out empty when the link has
    // none.
    EXPECT_EQ(re2::RE2::FullMatch(c.text, HelpLink(), &name, &fragment), c.match) << c.text;
    if (c.match) {
      EXPECT_EQ(name, c.name) << c.text;
      EXPECT_EQ(fragment, c.fragment) << c.text;
    }
  }
  std::string html = R"(<a href="/help/ci.md#x">a</a> <a href="/help/hooks.md">b</a>)";
  // The replacement puts the two groups back without the extension: "/help/ci.md#x" becomes
  // "/help/slug-ci#x".
  re2::RE2::GlobalReplace(&html, HelpLink(), R"(href="/help/slug-\1\2")");
  EXPECT_EQ(html, R"(<a href="/help/slug-ci#x">a</a> <a href="/help/slug-hooks">b</a>)");
}

TEST(CodeSpans, Cases) {
  EXPECT_TRUE(re2::RE2::FullMatch("``", InlineCode()));
  EXPECT_TRUE(re2::RE2::FullMatch("`a b`", InlineCode()));
  EXPECT_FALSE(re2::RE2::FullMatch("`a\nb`", InlineCode()));
  EXPECT_TRUE(re2::RE2::FullMatch("```\na\n```", FencedCode()));
  // The shortest run: two fenced blocks stay two, and the text between them survives.
  std::string s = "```a``` keep ```b```";
  // Each block turns into one blank, which joins the blank already beside "keep". A greedy pattern
  // would take everything from the first fence to the last and leave a single blank.
  re2::RE2::GlobalReplace(&s, FencedCode(), " ");
  EXPECT_EQ(s, "  keep  ");
}

// RE2 doesn't throw on a bad pattern but clears ok(), and such a pattern then matches nothing. A
// pattern added to the library needs a place in this list as well.
TEST(Patterns, AllCompile) {
  MustCompile();
  for (const re2::RE2* re : {&FullCommitID(), &MarkdownLink(), &HelpLink(), &ClosingKeyword(),
                             &FencedCode(), &InlineCode(), &SecretPlaceholder()}) {
    EXPECT_TRUE(re->ok()) << re->pattern();
  }
  EXPECT_EQ(InlineCode().pattern(), std::string("`[^`\n]*`"));
  EXPECT_THAT(ClosingNumbers(std::vector<std::string>{}), IsEmpty());
  EXPECT_THAT(SecretNames("{{secret.A}}"), ElementsAre("A"));
}

}  // namespace
}  // namespace wendrix::textpat
