/*
 * Pins down the highlighter from the inside out: choosing a language from a file name, painting
 * one line, carrying an open block comment to the next line, and splitting a whole text into
 * painted lines. Most checks are tables or short sequences that compare exact HTML, so a change in
 * span borders or escaping shows up here. The tests share no state; those that follow a comment
 * across lines depend on the order in which the lines are painted.
 */
#include "highlight/highlight.h"

#include <gtest/gtest.h>

namespace wendrix::highlight {
namespace {

// Only the last path component counts, and case is ignored. The dot in "dir.d/readme" gives no
// extension, "app.x.dockerfile" goes by its last one, and "Dockerfile" matches as a whole name,
// while "Dockerfile.dev" does not.
TEST(LangOf, Names) {
  struct Case {
    std::string_view name, want;
  };
  const Case kCases[] = {
      {"prog.GO", "go"},
      {"a/b/Dockerfile", "sh"},
      {"Dockerfile.dev", ""},
      {"Makefile", ""},
      {"x.java", ""},
      {"dir.d/readme", ""},
      {"web/app.x.dockerfile", "sh"},
      {"src/main.cpp", "c"},
      {"lib/x.h", "c"},
      {"a.mjs", "js"},
      {"a.yaml", "yml"},
      {"page.XML", "html"},
      {"run.bash", "sh"},
      {"Cargo.toml", "toml"},
      {"", ""},
      {"dir/", ""},
      {"docs/README.md", "md"},
      {".py", "py"},
  };
  for (const auto& c : kCases) EXPECT_EQ(langOf(c.name), c.want) << c.name;
}

TEST(Paint, Lines) {
  struct Case {
    std::string_view name, lang, line, want;
  };
  const Case kCases[] = {
      {"py floor division is a comment", "py", "a // b", "a <span class=\"hl-c\">// b</span>"},
      {"unknown type slashes", "", "x // y", "x <span class=\"hl-c\">// y</span>"},
      {"yml url", "yml", "url: http://x", "url: http:<span class=\"hl-c\">//x</span>"},
      {"py None and True are plain", "py", "None True none",
       "None True <span class=\"hl-k\">none</span>"},
      {"sql keywords are lower case", "sql", "SELECT select",
       "SELECT <span class=\"hl-k\">select</span>"},
      {"go raw string ignores backslash", "go", "`a\\` + b",
       "<span class=\"hl-s\">`a\\`</span> + b"},
      {"js back quote is plain", "js", "`a`", "`a`"},
      {"c comment then word", "c", "/* x */ int",
       "<span class=\"hl-c\">/* x */</span> <span class=\"hl-k\">int</span>"},
      {"slash star slash closes", "c", "/*/ x", "<span class=\"hl-c\">/*/</span> x"},
      {"hash in js is plain", "js", "#x", "#x"},
      {"dashes in py are plain", "py", "a -- b", "a -- b"},
      {"dashes in sql", "sql", "x -- y", "x <span class=\"hl-c\">-- y</span>"},
      {"unterminated string", "c", "\"abc", "<span class=\"hl-s\">&#34;abc</span>"},
      {"escaped quote", "c", "'a\\'b' c", "<span class=\"hl-s\">&#39;a\\&#39;b&#39;</span> c"},
      {"backslash at the end", "c", "\"a\\", "<span class=\"hl-s\">&#34;a\\</span>"},
      {"tag escaped", "html", "<b>", "&lt;b&gt;"},
      {"numbers", "go", "1.2.3 0x1F",
       "<span class=\"hl-n\">1.2.3</span> <span class=\"hl-n\">0</span>x1F"},
      {"word with digits", "go", "if2 if", "if2 <span class=\"hl-k\">if</span>"},
      {"multi-byte text", "go", "// é", "<span class=\"hl-c\">// é</span>"},
      {"carriage return kept", "go", "x\r", "x\r"},
  };
  for (const auto& c : kCases) {
    // Each row starts outside a comment and must end outside one, so a row that leaves a block
    // comment open does not belong in this table.
    Painted p = paint(c.lang, c.line, false);
    EXPECT_EQ(p.html, c.want) << c.name;
    EXPECT_FALSE(p.in_comment) << c.name;
  }
}

TEST(Painter, BlockCommentAcrossLines) {
  // The painter remembers between calls whether a block comment is open, so the calls below must
  // stay in this order.
  Painter p = NewPainter("x.c");
  EXPECT_EQ(p.Line("int a; /* open"),
            "<span class=\"hl-k\">int</span> a; <span class=\"hl-c\">/* open</span>");
  // An empty line gives no empty span and leaves the comment open, as the next line shows.
  EXPECT_EQ(p.Line(""), "");
  EXPECT_EQ(p.Line("still */ return"),
            "<span class=\"hl-c\">still */</span> <span class=\"hl-k\">return</span>");
  // Opens a second comment after the first was closed, so the state must be able to go both ways
  // more than once.
  EXPECT_EQ(p.Line("/* x"), "<span class=\"hl-c\">/* x</span>");
  // A line comment inside a block comment does not end it.
  EXPECT_EQ(p.Line("// y */ z"), "<span class=\"hl-c\">// y */</span> z");
}

// Only block comments carry over. An unclosed quote ends with its line; otherwise "def" would be
// painted as string text and not as a keyword.
TEST(Painter, StringsDoNotContinue) {
  Painter p = NewPainter("a.py");
  EXPECT_EQ(p.Line("s = 'abc"), "s = <span class=\"hl-s\">&#39;abc</span>");
  EXPECT_EQ(p.Line("def"), "<span class=\"hl-k\">def</span>");
}

TEST(Painter, LineCommentEndsBlockState) {
  // In sql "--" starts a comment; "/*" after it is comment text, so nothing stays open.
  Painted p = paint("sql", "x -- /* y", false);
  EXPECT_FALSE(p.in_comment);
  EXPECT_TRUE(paint("css", "a /* b", false).in_comment);
  EXPECT_FALSE(paint("py", "a /* b", false).in_comment);
}

TEST(Lines, Splitting) {
  // Empty text still gives one empty line, not an empty list.
  EXPECT_EQ(Lines("a.txt", ""), std::vector<std::string>{""});
  EXPECT_EQ(Lines("a.txt", "x\n"), std::vector<std::string>{"x"});
  EXPECT_EQ(Lines("a.txt", "x\n\n"), (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(Lines("a.txt", "x\ny"), (std::vector<std::string>{"x", "y"}));
  // The state carries: the second line starts inside the comment.
  EXPECT_EQ(Lines("a.go", "/*\nx */ y"),
            (std::vector<std::string>{"<span class=\"hl-c\">/*</span>",
                                      "<span class=\"hl-c\">x */</span> y"}));
}

TEST(Keywords, EveryListedWordOfALanguageIsAKeyword) {
  struct Case {
    std::string_view lang;
    // The number of words in list, to be changed together with it.
    int count;
    std::string_view list;
  };
  const Case kCases[] = {
      {"go", 26,
       "func package import return if else for var const type struct map range switch case "
       "default break continue go defer select chan interface nil true false"},
      {"js", 19,
       "function return if else for var const let class new this null undefined true false "
       "import export async await"},
      {"ts", 21,
       "function return if else for var const let class new this null undefined true false "
       "import export async await type interface"},
      {"py", 22,
       "def class return if else elif for while import from as none true false and or not in "
       "with lambda try except"},
      {"rs", 20,
       "fn let mut pub struct enum impl trait use mod return if else for while match loop true "
       "false self"},
      {"c", 13, "if else for while return struct enum typedef void int char const static"},
      {"rb", 13, "def class end if else elsif do module require return nil true false"},
      {"sh", 12, "if then else fi for while do done case esac function return"},
      {"sql", 17,
       "select from where insert update delete create table join left right on as and or not "
       "null"},
  };
  for (const auto& c : kCases) {
    std::string html = paint(c.lang, c.list, false).html;
    int spans = 0;
    // Each keyword gets a span of its own, so counting the class name counts the recognised words.
    // If one of the 13 words for c were dropped from the highlighter, 12 spans would be found and
    // the row would fail.
    for (std::size_t at = html.find("hl-k"); at != std::string::npos;
         at = html.find("hl-k", at + 1))
      ++spans;
    EXPECT_EQ(spans, c.count) << c.lang;
  }
  // Languages without a list have no keywords.
  EXPECT_EQ(paint("css", "if return", false).html, "if return");
  // The empty language is what langOf returns for names it does not know.
  EXPECT_EQ(paint("", "if return", false).html, "if return");
}

}  // namespace
}  // namespace wendrix::highlight
