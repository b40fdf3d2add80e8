// Protected branch and tag patterns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repofixture.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using testing::KeyOf;

class PatternsTest : public testing::RepoStoreTest {
 protected:
  void SetUp() override {
    RepoStoreTest::SetUp();
    repo_ = MustRepo(RepoOwner::kUser, AddUser("ann"), "garden").ID;
    // The default branch is protected from the start; clear it so each case starts empty.
    ASSERT_TRUE(RemoveProtected(s(), Ctx(), repo_, "master"));
  }
  std::int64_t repo_ = 0;
};

TEST_F(PatternsTest, TrimmedSortedInByteOrderAndKeptOnce) {
  ASSERT_TRUE(AddProtected(s(), Ctx(), repo_, "  main \t"));
  ASSERT_TRUE(AddProtected(s(), Ctx(), repo_, "main"));  // A duplicate is accepted silently.
  for (const char* p : {"b", "A", "a", "release/*"})
    ASSERT_TRUE(AddProtected(s(), Ctx(), repo_, p));
  EXPECT_THAT(*ProtectedPatterns(s(), Ctx(), repo_),
              ElementsAre("A", "a", "b", "main", "release/*"));
  // The two lists are separate.
  EXPECT_THAT(*ProtectedTagPatterns(s(), Ctx(), repo_), ElementsAre());
  ASSERT_TRUE(AddProtectedTag(s(), Ctx(), repo_, " v* "));
  ASSERT_TRUE(AddProtectedTag(s(), Ctx(), repo_, "v*"));
  EXPECT_THAT(*ProtectedTagPatterns(s(), Ctx(), repo_), ElementsAre("v*"));
  EXPECT_THAT(*ProtectedPatterns(s(), Ctx(), repo_),
              ElementsAre("A", "a", "b", "main", "release/*"));
  // An unknown repository has an empty list, without an error.
  EXPECT_THAT(*ProtectedPatterns(s(), Ctx(), 999), ElementsAre());
}

TEST_F(PatternsTest, TabInsideIsAccepted) {
  ASSERT_TRUE(AddProtected(s(), Ctx(), repo_, "hot\tfix"));
  EXPECT_THAT(*ProtectedPatterns(s(), Ctx(), repo_), ElementsAre("hot\tfix"));
}

TEST_F(PatternsTest, RefusedPatternsWriteNothing) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string arg;  // The trimmed pattern the error names.
  };
  const Case kCases[] = {
      {"empty", "", ""},
      {"blank", "  \t ", ""},
      {"space inside", "my branch", "my branch"},
      {"two dots", "a..b", "a..b"},
      {"only dots", "..", ".."},
      // The hook receives the patterns joined by line feeds; a NUL ends an environment value.
      {"line feed inside", "main\nrelease/*", "main\nrelease/*"},
      {"NUL inside", std::string("main\0x", 6), std::string("main\0x", 6)},
  };
  for (const Case& c : kCases) {
    for (bool tag : {false, true}) {
      auto st = tag ? AddProtectedTag(s(), Ctx(), repo_, c.pattern)
                    : AddProtected(s(), Ctx(), repo_, c.pattern);
      ASSERT_EQ(KeyOf(st), "err.pattern") << c.name;
      ASSERT_EQ(st.error().AsLocalised()->args.size(), 1u);
      EXPECT_EQ(st.error().AsLocalised()->args[0].Text(), c.arg) << c.name;
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM protected_branches"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM protected_tags"), 0);
}

// The hook gets each list in one environment value: a pattern past kPatternMax bytes, or one more
// than kPatternsMax in a list, is refused with the limit and nothing is written; up to both
// bounds everything is kept.
TEST_F(PatternsTest, PatternsAndListsAreBoundedForTheHook) {
  for (bool tag : {false, true}) {
    SCOPED_TRACE(tag ? "tags" : "branches");
    auto add = [&](std::string_view p) {
      return tag ? AddProtectedTag(s(), Ctx(), repo_, p) : AddProtected(s(), Ctx(), repo_, p);
    };
    auto list = [&] {
      return *(tag ? ProtectedTagPatterns(s(), Ctx(), repo_)
                   : ProtectedPatterns(s(), Ctx(), repo_));
    };
    // Bytes are counted: 512 two-byte characters are at the bound, one byte more is past it,
    // also when the long pattern breaks another rule too (its text is never quoted back).
    std::string at_bound;
    for (std::size_t i = 0; i < kPatternMax / 2; ++i) at_bound += "\xc3\xa9";
    for (const std::string& past :
         {at_bound + "x", std::string(200000, 'a'), std::string(200000, 'a') + " b"}) {
      auto st = add("  " + past + "  ");
      ASSERT_EQ(KeyOf(st), "err.patternLong");
      EXPECT_EQ(st.error().AsLocalised()->args.at(0).Uint(), kPatternMax);
    }
    EXPECT_THAT(list(), ElementsAre());
    ASSERT_TRUE(add("  " + at_bound + " "));
    for (std::size_t i = 1; i < kPatternsMax; ++i) ASSERT_TRUE(add("p" + std::to_string(i)));
    ASSERT_EQ(list().size(), kPatternsMax);
    ASSERT_TRUE(add("p1")) << "a pattern the full list holds is still kept once";
    auto st = add("one-more");
    ASSERT_EQ(KeyOf(st), "err.patternMany");
    EXPECT_EQ(st.error().AsLocalised()->args.at(0).Uint(), kPatternsMax);
    EXPECT_EQ(list().size(), kPatternsMax);
    EXPECT_EQ(list().back(), at_bound);
  }
}

TEST_F(PatternsTest, RemovalComparesExactlyAndReportsFailures) {
  ASSERT_TRUE(AddProtected(s(), Ctx(), repo_, "main"));
  ASSERT_TRUE(AddProtectedTag(s(), Ctx(), repo_, "main"));
  ASSERT_TRUE(RemoveProtected(s(), Ctx(), repo_, " main "));  // Not trimmed: nothing removed.
  EXPECT_THAT(*ProtectedPatterns(s(), Ctx(), repo_), ElementsAre("main"));
  ASSERT_TRUE(RemoveProtected(s(), Ctx(), repo_, "main"));
  ASSERT_TRUE(RemoveProtected(s(), Ctx(), repo_, "main"));  // Gone already: no error.
  EXPECT_THAT(*ProtectedPatterns(s(), Ctx(), repo_), ElementsAre());
  EXPECT_THAT(*ProtectedTagPatterns(s(), Ctx(), repo_), ElementsAre("main"));

  // A failure is reported, never passed off as a removal.
  ASSERT_TRUE(s().Close());
  EXPECT_FALSE(RemoveProtectedTag(s(), Ctx(), repo_, "main"));
  EXPECT_FALSE(RemoveProtected(s(), Ctx(), repo_, "main"));
}

TEST_F(PatternsTest, UnknownRepositoryFailsOnTheReference) {
  auto st = AddProtected(s(), Ctx(), 999, "main");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().AsLocalised(), nullptr) << st.error().Text();
}

}  // namespace
}  // namespace wendrix::store
