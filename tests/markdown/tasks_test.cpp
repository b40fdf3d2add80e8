// SetTask and its agreement with the numbering that rendering shows.
#include <gtest/gtest.h>

#include "html_check.h"
#include "markdown/markdown.h"

namespace wendrix::markdown {
namespace {

// Each row compares the whole returned text, so a change anywhere outside the chosen box fails
// too.
TEST(SetTask, Cases) {
  struct Case {
    std::string_view name, in;
    int number;
    bool checked;
    std::string_view want;
    bool found;
  };
  // Numbers start at 0, so "check the second" passes 1. Lines that are no tasks use up no number:
  // in "not a task" the line "- [x]done" is passed over and number 0 lands on the "- [ ]" below
  // it. Line ends become plain line feeds only when a box was found; otherwise the text comes back
  // byte for byte.
  const Case kCases[] = {
      {"clear the first", "- [X] fix [x] flag", 0, false, "- [ ] fix [x] flag", true},
      {"check the second", "- [ ] a\n* [ ] b\n", 1, true, "- [ ] a\n* [x] b\n", true},
      {"indentation kept", "x\n\n   * [ ]   far  ", 0, true, "x\n\n   * [x]   far  ", true},
      {"beyond the last", "- [ ] a", 1, true, "- [ ] a", false},
      {"negative", "- [ ] a", -1, true, "- [ ] a", false},
      {"crlf becomes lf", "- [ ] a\r\n- [ ] b\r\n", 1, true, "- [ ] a\n- [x] b\n", true},
      {"crlf kept when not found", "- [ ] a\r\n", 3, true, "- [ ] a\r\n", false},
      {"fenced box takes no number", "```\n- [ ] a\n```\n- [ ] b", 0, true,
       "```\n- [ ] a\n```\n- [x] b", true},
      {"paragraph box takes no number", "text\n- [ ] list\nx - [ ] no", 0, true,
       "text\n- [x] list\nx - [ ] no", true},
      {"table box takes no number", "a | b\n---\n- [ ] | x\n\n- [ ] y", 0, true,
       "a | b\n---\n- [ ] | x\n\n- [x] y", true},
      {"numbers run across lists", "- [ ] a\n- [ ] b\n\n- [ ] c", 2, true,
       "- [ ] a\n- [ ] b\n\n- [x] c", true},
      {"not a task", "- [x]done\n- [ ]", 0, true, "- [x]done\n- [x]", true},
      {"lone cr stays", "- [ ] a\rb", 0, true, "- [x] a\rb", true},
  };
  for (const auto& c : kCases) {
    TaskEdit e = SetTask(c.in, c.number, c.checked);
    EXPECT_EQ(e.text, c.want) << c.name;
    EXPECT_EQ(e.found, c.found) << c.name;
  }
}

// Every box that rendering shows can be set by its number, and nothing else can.
TEST(SetTask, AgreesWithRendering) {
  const std::string_view kTexts[] = {
      "- [ ] a\n- [x] b\n\n```\n- [ ] c\n```\n* [X] d\n  - [ ] e",
      "| - [ ] x |\n|---|\n- [ ] y\n# - [ ] z\n- [ ] w",
      "```\n- [ ] open fence never closed\n- [ ] x",
      "- [ ]\n-  [ ] two blanks\n- [ ]\tx\n- [x]",
  };
  for (std::string_view text : kTexts) {
    testing::BoxCount boxes = testing::CountBoxes(Render(text, ""));
    // Going two past the last box makes the loop test refusal as well, even for a text that
    // renders no box.
    for (int k = 0; k < boxes.total + 2; ++k) {
      TaskEdit e = SetTask(text, k, true);
      EXPECT_EQ(e.found, k < boxes.total) << text << " #" << k;
      if (!e.found) continue;
      testing::BoxCount on = testing::CountBoxes(Render(e.text, ""));
      EXPECT_EQ(on.total, boxes.total) << text << " #" << k;
      // The box may have been ticked already, in which case the count stays the same; otherwise it
      // rises by one. Hence a lower and an upper bound instead of one exact number.
      EXPECT_GE(on.checked, boxes.checked) << text << " #" << k;
      EXPECT_LE(on.checked, boxes.checked + 1) << text << " #" << k;
      // Clearing the same number then clears exactly that one box.
      TaskEdit off = SetTask(e.text, k, false);
      ASSERT_TRUE(off.found) << text << " #" << k;
      testing::BoxCount cleared = testing::CountBoxes(Render(off.text, ""));
      EXPECT_EQ(cleared.total, boxes.total) << text << " #" << k;
      // The comparison is with the count after setting, not the first one: box k is certainly
      // ticked by then, so clearing it must take away exactly one.
      EXPECT_EQ(cleared.checked, on.checked - 1) << text << " #" << k;
    }
  }
}

}  // namespace
}  // namespace wendrix::markdown
