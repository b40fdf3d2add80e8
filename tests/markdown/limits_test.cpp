// Texts built to hurt: very deep nesting and long runs of openers that never close. Each must
// render to clean markup (and, run under the sanitizers, without exhausting the stack); how
// fast they render is measured in bench/markdown_bench.cpp.
#include <gtest/gtest.h>

#include "html_check.h"
#include "markdown/internal.h"
#include "markdown/markdown.h"

namespace wendrix::markdown {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::size_t count(std::string_view s, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + 1))
    ++n;
  return n;
}

TEST(Limits, DeepNestingStopsAtTheLimit) {
  const std::size_t depth = 100000;
  std::string links = repeat("[", depth) + "x" + repeat("](y)", depth);
  std::string html = Render(links, "");
  EXPECT_EQ(testing::CheckMarkup(html), "");
  // A link's text is never linked again: the outermost link holds the rest as plain text.
  EXPECT_EQ(count(html, "<a href="), 1u);
  EXPECT_EQ(count(html, "[x](y)](y)"), 1u);

  std::string mixed = repeat("**[*", 20000) + "x" + repeat("*](y)**", 20000);
  EXPECT_EQ(testing::CheckMarkup(Render(mixed, "")), "");

  // Ordinary depth renders in full, but for a link inside a link's text.
  EXPECT_EQ(renderInline("**[*a [b](c) d*](e)**", LinkContext{}),
            "<strong><a href=\"e\"><em>a [b](c) d</em></a></strong>");
}

TEST(Limits, LongRunsRenderCleanly) {
  const std::size_t n = 200000;
  const std::string texts[] = {
      repeat("[", n),
      repeat("]", n),
      repeat("[]", n / 2),
      repeat("![", n / 2),
      repeat("\\[", n / 2) + "](" + repeat(" ", n / 2) + ")",
      repeat("[a](", n / 4),
      repeat("(", n / 2) + repeat(")", n / 2),
      repeat("<", n),
      repeat("<a ", n / 3),
      repeat("<p x=", n / 5) + " !>",
      repeat("<a href=<a ", n / 11) + ">",
      repeat(repeat("<", 2000) + repeat(" ", 1990) + ">", n / 3991),
      "<a x='" + repeat("<a x=\"", 600) + ">" + repeat("<br y=' ", n / 8),
      repeat("`", n),
      repeat("*", n),
      repeat("**a", n / 3),
      repeat("https://a.", n / 10),
      "(" + repeat("https://a.png/", n / 14) + repeat(".", n / 2),
      repeat("https://e.org/a%zz.png?", n / 23),
      repeat("#1", n / 2),
      repeat("&", n),
      repeat("| a ", n / 4) + "\n" + repeat("|---", n / 4) + "\n" + repeat("| b ", n / 4),
      repeat("- [ ] x\n", n / 8),
      repeat("```\n", n / 4),
      repeat("# h\n", n / 4),
      repeat("x\n", n / 2),
      repeat("\xC2\xA0", n / 2) + "x" + repeat("\xE2\x80\x83", n / 3),
  };
  for (const auto& text : texts) {
    std::string html = RenderTasks(text, "/team/app/-/blob/", "main", "/team/app", TaskOptions{});
    EXPECT_EQ(testing::CheckMarkup(html), "") << text.substr(0, 40);
  }
  TaskEdit e = SetTask(repeat("- [ ] x\n", n / 8), static_cast<int>(n / 8 - 1), true);
  EXPECT_TRUE(e.found);
  EXPECT_TRUE(e.text.ends_with("- [x] x\n"));
}

}  // namespace
}  // namespace wendrix::markdown
