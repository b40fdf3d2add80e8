// Patch parsing on texts git prints rarely or never with our options; what real git prints is
// covered by the expected files that patch_cases_test.cpp walks.
#include <gtest/gtest.h>

#include "gitrepo/diff.h"

namespace wendrix::gitrepo {
namespace {

TEST(HunkStart, Cases) {
  struct Case {
    std::string_view header;
    std::int64_t old_start, new_start;
  };
  const Case kCases[] = {
      {"@@ -12,5 +14,7 @@ int main()", 12, 14},
      {"@@ -5 +5 @@", 5, 5},
      {"@@ -0,0 +1,3 @@", 0, 1},
      {"@@ -x,1 +2,y @@", 0, 2},
      {"@@ -3", 0, 0},
  };
  for (const auto& c : kCases) {
    auto [o, n] = hunkStart(c.header);
    EXPECT_EQ(o, c.old_start) << c.header;
    EXPECT_EQ(n, c.new_start) << c.header;
  }
}

TEST(UnquotePath, Cases) {
  struct Case {
    std::string_view name, in;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"tab and newline", R"("a\tb\nc")", "a\tb\nc"},
      {"quote and backslash", R"("say \"hi\" \\o")", "say \"hi\" \\o"},
      {"other controls", R"("\a\b\v\f\r")", "\a\b\v\f\r"},
      {"octal bytes", R"("\303\251t\001")", "\xC3\xA9t\x01"},
      {"empty", R"("")", ""},
      {"no closing quote", R"("abc)", std::nullopt},
      {"escaped closing quote", R"("abc\")", std::nullopt},
      {"unknown escape", R"("a\qb")", std::nullopt},
      {"short octal", R"("\30")", std::nullopt},
      {"octal above a byte", R"("\400")", std::nullopt},
      {"bare quote inside", R"("a"b")", std::nullopt},
      {"not quoted", "abc", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(UnquotePath(c.in), c.want) << c.name;
}

TEST(ParsePatch, NotADiff) {
  EXPECT_TRUE(ParsePatch("").empty());
  EXPECT_TRUE(ParsePatch("hello\n@@ -1 +1 @@\n+x\n").empty());
}

TEST(ParsePatch, BinaryAfterModeLinesAndBinaryPatches) {
  auto files = ParsePatch(
      "diff --git a/img.png b/img.png\n"
      "old mode 100644\n"
      "new mode 100755\n"
      "index 1111111..2222222\n"
      "GIT binary patch\n"
      "literal 5\n"
      "+ not a line\n"
      "diff --git a/x b/x\n"
      "--- a/x\n"
      "+++ b/x\n"
      "@@ -1 +1 @@\n"
      "-old\n"
      "+new\n"
      "@@ malformed\n"
      "+counted from zero\n");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].Binary);
  EXPECT_TRUE(files[0].Lines.empty());
  EXPECT_EQ(files[0].Added, 0);
  EXPECT_EQ(files[1].Path, "x");
  EXPECT_EQ(files[1].Added, 2);
  EXPECT_EQ(files[1].Deleted, 1);
  ASSERT_EQ(files[1].Lines.size(), 5u);
  // An unreadable header counts from 0: its first added line is number 0.
  EXPECT_EQ(files[1].Lines[4], (DiffLine{LineKind::kAdd, 0, 0, "counted from zero"}));
}

TEST(ParsePatch, NamesFromMetaLines) {
  auto files = ParsePatch(
      // Mixed quoting cannot be split: the rename line supplies the name.
      "diff --git \"a/odd\\tname\" b/\n"
      "rename from \"odd\\tname\"\n"
      "rename to plain name.txt\n"
      // A copy reads as a rename from its source.
      "diff --git a/src.txt b/copy of src.txt\n"
      "copy from src.txt\n"
      "copy to copy of src.txt\n"
      // Unreadable names without a rename line: the file is dropped.
      "diff --git nonsense\n"
      "@@ -1 +1 @@\n"
      "+x\n"
      // A deleted file is named by its old path; OldPath stays empty.
      "diff --git \"a/gone\\001\" \"b/gone\\001\"\n"
      "deleted file mode 100644\n"
      "@@ -1 +0,0 @@\n"
      "-bye\n");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Status, FileStatus::kRenamed);
  EXPECT_EQ(files[0].OldPath, "odd\tname");
  EXPECT_EQ(files[0].Path, "plain name.txt");
  EXPECT_EQ(files[1].Status, FileStatus::kRenamed);
  EXPECT_EQ(files[1].OldPath, "src.txt");
  EXPECT_EQ(files[1].Path, "copy of src.txt");
  EXPECT_EQ(files[2].Status, FileStatus::kDeleted);
  EXPECT_EQ(files[2].Path, "gone\x01");
  EXPECT_EQ(files[2].OldPath, "");
  ASSERT_EQ(files[2].Lines.size(), 2u);
  EXPECT_EQ(files[2].Lines[1], (DiffLine{LineKind::kDel, 1, 0, "bye"}));
}

}  // namespace
}  // namespace wendrix::gitrepo
