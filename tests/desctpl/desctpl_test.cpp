// Description templates: listing from a repository made by the real git client (both folders,
// names, order, sizes), finding by name, the default, and the placeholders as tables.
#include "desctpl/desctpl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::desctpl {
namespace {

using ::testing::ElementsAre;

// Reducing the list to its names lets one ElementsAre check both which templates are there and
// their order.
std::vector<std::string> names(const std::vector<Template>& list) {
  std::vector<std::string> out;
  for (const Template& t : list) out.push_back(t.Name);
  return out;
}

class Listing : public ::testing::Test {
 protected:
  Listing() : work_(dir_.Sub("work")) {}
  // Commits the files and answers the templates of the kind at main.
  Result<std::vector<Template>> list(const std::map<std::string, std::string>& files,
                                     std::string_view kind = "mr") {
    // The map hands out its paths sorted, so the order in which a test writes its files has no
    // effect: here .gitlab is written before .wendrix, whose template still wins.
    for (const auto& [path, content] : files) work_.Write(path, content);
    work_.Commit("templates", 1'700'000'000);
    // The bare clone lands at a fixed path under dir_, so a test can call List on it again after
    // list() has returned.
    const std::string bare = work_.Bare(dir_.Sub("bare.git"));
    return List(base::Context::Background(), "git", bare, "main", kind);
  }
  // Must stay declared before work_: members are initialised in declaration order, and the
  // constructor takes work_'s folder from dir_.
  testing::TempDir dir_;
  testing::RepoBuilder work_;
};

// An exact name found in both folders is listed once, with the .wendrix body. Default moves to the
// front and the rest sort by lower-case name. Bug stays out because its folder belongs to the
// other kind.
TEST_F(Listing, BothFoldersTheFirstWinsAndDefaultComesFirst) {
  auto got = list({
      {".wendrix/merge_request_templates/Crash.md", "from wendrix"},
      {".gitlab/merge_request_templates/Crash.md", "from gitlab"},
      {".gitlab/merge_request_templates/feature.md", "f"},
      {".wendrix/merge_request_templates/crash.md", "lower"},
      {".wendrix/merge_request_templates/Default.md", "d"},
      {".wendrix/issue_templates/Bug.md", "an issue template"},
  });
  ASSERT_TRUE(got) << got.error().Text();
  // Crash and crash are two names; equal lower-case names keep the order git lists them in.
  EXPECT_THAT(names(*got), ElementsAre("Default", "Crash", "crash", "feature"));
  // Index 1 is Crash, right after Default; its body tells which folder it was read from.
  EXPECT_EQ((*got)[1].Body, "from wendrix");
}

TEST_F(Listing, WhatIsLeftOut) {
  // The two-byte character takes offsets 19,999 and 20,000, and the whole file is 30,001 bytes
  // long.
  const std::string big = std::string(19999, 'a') + "\xC3\xA9" + std::string(10000, 'b');
  // The content of binary.md is built with an explicit length of 3, since a plain literal would
  // end at the NUL byte and leave an ordinary text "a".
  auto got = list({
      {".wendrix/merge_request_templates/notes.MD", "upper-case suffix"},
      {".wendrix/merge_request_templates/...md", "a name of two dots"},
      {".wendrix/merge_request_templates/..md", "a name of one dot"},
      {".wendrix/merge_request_templates/sub/inner.md", "a sub-folder"},
      {".wendrix/merge_request_templates/binary.md", std::string("a\0b", 3)},
      {".wendrix/merge_request_templates/readme.txt", "not markdown"},
      {".wendrix/merge_request_templates/big.md", big},
      {".wendrix/merge_request_templates/ok.md", "kept"},
  });
  ASSERT_TRUE(got) << got.error().Text();
  // The suffix match is case-sensitive, which drops notes.MD, while an oversized file is shortened
  // and still listed.
  EXPECT_THAT(names(*got), ElementsAre("big", "ok"));
  // 20,000 bytes would split the two-byte character at 19,999: the cut goes before it.
  EXPECT_EQ((*got)[0].Body, std::string(19999, 'a'));
}

TEST_F(Listing, KindsAndMissingFolders) {
  // This call also creates the bare repository that the calls below read, so it has to come first.
  auto none = list({{"README.md", "no templates"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const std::string bare = dir_.Sub("bare.git");
  auto issue = List(base::Context::Background(), "git", bare, "main", "issue");
  ASSERT_TRUE(issue);
  EXPECT_TRUE(issue->empty());
  // The kind is the short word "mr", not the stem of the folder name; an unknown kind is an error,
  // unlike a missing folder.
  auto bad = List(base::Context::Background(), "git", bare, "main", "merge_request");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "onbekend sjabloon");
  // A revision that does not exist gives an empty list and no error.
  auto no_rev = List(base::Context::Background(), "git", bare, "nope", "mr");
  ASSERT_TRUE(no_rev);
  EXPECT_TRUE(no_rev->empty());
}

TEST(Find, Cases) {
  // Crash and crash make a query in another case ambiguous, while Bug has no such twin.
  const std::vector<Template> list = {{"Crash", "C"}, {"crash", "c"}, {"Bug", "b"}};
  struct Case {
    const char* name;
    const char* query;
    const char* want;  // Null: nothing found.
  };
  // The query is trimmed and an exact name wins. Otherwise a match in any case counts if it is the
  // only one: "bug" finds Bug, but "CRASH" fits two names and finds nothing.
  const Case kCases[] = {
      {"exact", "crash", "c"},
      {"exact, blanks around", "  Crash ", "C"},
      {"two differ only in case", "CRASH", nullptr},
      {"the only one in any case", "bug", "b"},
      {"empty", "  ", nullptr},
      {"unknown", "feature", nullptr},
  };
  for (const auto& c : kCases) {
    auto got = Find(list, c.query);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
    } else {
      // An assertion, because the next line dereferences got; a failure here ends the test and
      // skips the remaining cases.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->Body, c.want) << c.name;
    }
  }
}

TEST(Default, Cases) {
  // The exact spelling "Default" wins even though "default" is listed before it.
  EXPECT_EQ(Default({{"default", "l"}, {"Default", "D"}})->Body, "D");
  // Without the exact spelling, the first match in any case is taken, here DEFAULT.
  EXPECT_EQ(Default({{"a", "a"}, {"DEFAULT", "U"}, {"default", "l"}})->Body, "U");
  EXPECT_FALSE(Default({{"a", "a"}}));
  EXPECT_FALSE(Default({}));
}

TEST(Expand, Placeholders) {
  // As a merge it is passed over for the commit texts, yet its co-author is still collected.
  const Commit merge{.Subject = "Merge x", .Body = "Co-authored-by: Cat <cat@x>", .Merge = true};
  const Commit one{.Subject = "Fix login", .Body = ""};
  const Commit two{.Subject = "Explain",
                   .Body = "Because.\nCo-authored-by: Bob <bob@x>\nCo-authored-by: Cat <cat@x>"};
  const Commit three{.Subject = "Tidy", .Body = "Co-authored-by: Bob <bob@x>"};
  // The 10,001 characters put the body over the limit, so Dan must not show up among the
  // co-authors and the commit is missing from the full list.
  const Commit huge{.Subject = "Huge",
                    .Body = std::string(10001, 'x') + "\nCo-authored-by: Dan <dan@x>"};
  // A message read only in part (longer than the placeholders take).
  const Commit cut{.Subject = "Cut", .Body = "Co-authored-by: Eve <eve@x>", .Cut = true};
  // Cat appears first, in the merge, and again in two after Bob, so the expected co-authors are
  // Cat, then Bob, each once.
  const std::vector<Commit> commits = {merge, one, two, three, huge};
  struct Case {
    const char* name;
    std::string text;
    std::string source = "42-fix-login";
    std::vector<Commit> commits;
    std::string want;
  };
  // The issue number comes from digits at the start of the source branch that a hyphen follows:
  // "42-fix-login" gives 42, while "fix-42" and "42fix" give an empty text.
  const Case kCases[] = {
      {"branches and issue",
       "%{source_branch} → %{target_branch}: %{closes_issue}",
       "42-fix-login",
       {},
       "42-fix-login → main: Closes #42"},
      {"no digits first", "[%{closes_issue}]", "fix-42", {}, "[]"},
      {"digits without hyphen", "[%{closes_issue}]", "42fix", {}, "[]"},
      {"no commits",
       "[%{first_commit}|%{first_multiline_commit}|%{all_commits}|%{co_authored_by}]",
       "x",
       {},
       "[|||]"},
      {"first commit skips the merge", "%{first_commit}", "x", commits, "Fix login"},
      {"first with a body", "%{first_multiline_commit}", "x", commits,
       "Explain\n\nBecause.\nCo-authored-by: Bob <bob@x>\nCo-authored-by: Cat <cat@x>"},
      {"all usable ones",
       "%{all_commits}",
       "x",
       {one, three, huge},
       "Fix login\n\nTidy\n\nCo-authored-by: Bob <bob@x>"},
      {"co-authors once, merges count, long bodies not", "%{co_authored_by}", "x", commits,
       "Co-authored-by: Cat <cat@x>\nCo-authored-by: Bob <bob@x>"},
      {"a cut message is neither used nor searched",
       "%{first_commit}|%{all_commits}|%{co_authored_by}",
       "x",
       {cut, one},
       "Fix login|Fix login|"},
      {"a value is never expanded again",
       "%{source_branch}",
       "%{target_branch}",
       {},
       "%{target_branch}"},
      {"unknown and broken placeholders stay",
       "%{nope} %{source_branch %",
       "b",
       {},
       "%{nope} %{source_branch %"},
      {"every occurrence", "%{target_branch}%{target_branch}", "b", {}, "mainmain"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Expand(c.text, c.source, "main", c.commits), c.want) << c.name;
  }
}

TEST(Expand, OnlyTheFirstHundredCommitsCount) {
  // The hundred merges fill the whole window without offering a usable subject, so the ordinary
  // commit at place 101 would appear in the result if it were looked at.
  std::vector<Commit> commits(100, Commit{.Subject = "merge", .Merge = true});
  commits.push_back({.Subject = "late"});
  EXPECT_EQ(Expand("[%{first_commit}]", "a", "b", commits), "[]");
}

}  // namespace
}  // namespace wendrix::desctpl
