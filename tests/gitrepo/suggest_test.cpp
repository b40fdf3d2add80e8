// Suggestion blocks and their application to file texts.
#include "gitrepo/suggest.h"
#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrix::gitrepo {
namespace {

using wendrix::testing::KeyOf;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The optional separates two answers: nullopt means that the text has no complete block, while an
// empty string is a block with nothing to put in place of the lines. Block lines come back joined
// by "\n" without a final newline and without the CR of CR LF text, so two blank lines read as
// "\n".
TEST(ParseSuggestion, Cases) {
  struct Case {
    std::string_view name, body;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"plain", "Try this:\n```suggestion\nint x = 1;\nint y = 2;\n```\nthanks",
       "int x = 1;\nint y = 2;"},
      {"CR LF", "Try this:\r\n```suggestion\r\nint x = 1;\r\nint y = 2;\r\n```\r\n",
       "int x = 1;\nint y = 2;"},
      {"rest of the marker line ignored", "```suggestion:-0+1 whatever\nnew\n```", "new"},
      {"empty block deletes", "```suggestion\n```", ""},
      {"blank line kept", "```suggestion\n\n```", ""},
      {"two blank lines", "```suggestion\n\n\n```", "\n"},
      {"only the first block", "```suggestion\none\n```\n```suggestion\ntwo\n```", "one"},
      {"no block", "```cpp\ncode\n```", std::nullopt},
      {"no line after the marker", "see ```suggestion", std::nullopt},
      {"not closed", "```suggestion\nnew line\n", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseSuggestion(c.body), c.want) << c.name;
}

// A newline ends a line and does not begin another: "a\nb" and "a\nb\n" both give two lines, and
// "" gives none. An empty line needs its own newline, as in "a\n\n".
TEST(SplitLines, Cases) {
  EXPECT_THAT(SplitLines(""), IsEmpty());
  EXPECT_THAT(SplitLines("a\nb"), ElementsAre("a", "b"));
  EXPECT_THAT(SplitLines("a\nb\n"), ElementsAre("a", "b"));
  EXPECT_THAT(SplitLines("\n"), ElementsAre(""));
  EXPECT_THAT(SplitLines("a\n\n"), ElementsAre("a", ""));
}

// Seven lines with a final newline; the edits below count them from 1 and include both ends of a
// range.
const std::string kFile = "one\ntwo\nthree\nfour\nfive\nsix\nseven\n";

// Takes the range before the texts so that the cases read in order; the struct has them the other
// way round. base is the text expected at the range, without the newline that ends its last line.
SuggestionEdit edit(std::string path, std::int64_t start, std::int64_t end, std::string base,
                    std::string replacement) {
  return SuggestionEdit{std::move(path), std::move(base), std::move(replacement), start, end};
}

TEST(ApplySuggestions, AdjacentRangesApplyTogether) {
  auto out = ApplySuggestions(
      {{"a.txt", kFile}, {"b.txt", "x\n"}},
      {edit("a.txt", 5, 6, "five\nsix", "FIVE"),
       edit("a.txt", 3, 4, "three\nfour", "THREE\nFOUR\nFOUR+"), edit("a.txt", 1, 1, "one", "")});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->size(), 1u) << "untouched files are not returned";
  EXPECT_EQ(out->at("a.txt"), "two\nTHREE\nFOUR\nFOUR+\nFIVE\nseven\n");
}

TEST(ApplySuggestions, Refusals) {
  struct Case {
    std::string_view name;
    std::vector<SuggestionEdit> edits;
    std::string key;
    // An overlap names the file, a conflict the file and both line numbers; the other refusals
    // carry no arguments.
    base::Args args;
  };
  const Case kCases[] = {
      {"ranges share a line",
       {edit("a.txt", 3, 5, "three\nfour\nfive", "x"), edit("a.txt", 5, 6, "five\nsix", "y")},
       "err.sugOverlap",
       {"a.txt"}},
      {"same range twice",
       {edit("a.txt", 2, 2, "two", "x"), edit("a.txt", 2, 2, "two", "y")},
       "err.sugOverlap",
       {"a.txt"}},
      {"base changed",
       {edit("a.txt", 2, 3, "two\nTHREE", "x")},
       "err.sugConflict",
       {"a.txt", 2, 3}},
      {"past the end", {edit("a.txt", 7, 8, "seven\n", "x")}, "err.sugConflict", {"a.txt", 7, 8}},
      {"start zero", {edit("a.txt", 0, 1, "one", "x")}, "err.sugConflict", {"a.txt", 0, 1}},
      {"end before start", {edit("a.txt", 3, 2, "", "x")}, "err.sugConflict", {"a.txt", 3, 2}},
      {"unknown file", {edit("c.txt", 1, 1, "one", "x")}, "err.sugFile", {}},
      {"nothing changes", {edit("a.txt", 2, 2, "two", "two")}, "err.sugSame", {}},
      {"no edits", {}, "err.sugSame", {}},
  };
  for (const auto& c : kCases) {
    auto out = ApplySuggestions({{"a.txt", kFile}}, c.edits);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(KeyOf(out.error()), c.key) << c.name;
    // This stops the test before the next line goes through a null pointer, should the error not
    // be a localised one.
    ASSERT_NE(out.error().AsLocalised(), nullptr) << c.name;
    EXPECT_EQ(out.error().AsLocalised()->args, c.args) << c.name;
  }
}

// The newline after a replaced line is kept, so a replacement does not bring its own: "A\n" for
// "a" gives "A\n" + "\n" + "b\n". An empty replacement removes the line together with its newline,
// so deleting both lines leaves "". Lines are cut at "\n" alone, which makes a CR part of the
// line: base must be "a\r" to match.
TEST(ApplySuggestions, FinalNewlinesAndEmptyLines) {
  struct Case {
    std::string_view name;
    std::string text;
    SuggestionEdit e;
    std::string want;
  };
  const Case kCases[] = {
      {"no final newline stays without", "a\nb", edit("f", 2, 2, "b", "B"), "a\nB"},
      {"final newline stays", "a\nb\n", edit("f", 1, 1, "a", "A"), "A\nb\n"},
      {"replacement ending in a newline adds an empty line", "a\nb\n", edit("f", 1, 1, "a", "A\n"),
       "A\n\nb\n"},
      {"every line deleted", "a\nb\n", edit("f", 1, 2, "a\nb", ""), ""},
      {"CR kept in the compared lines", "a\r\nb\r\n", edit("f", 1, 1, "a\r", "A\r"), "A\r\nb\r\n"},
  };
  for (const auto& c : kCases) {
    auto out = ApplySuggestions({{"f", c.text}}, {c.e});
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    EXPECT_EQ(out->at("f"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace wendrix::gitrepo
