// Contribution records and the mark of a repository whose history was filled in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Checks how contributions are stored, read back by user, repository and time, and dropped again.
// SetUp signs in two users and inserts garden, shed and barn in that order, and the constants 1, 2
// and 3 rely on those being the first ids handed out. Tests add records through AddContributions
// and then look at the rows by SQL or through ContributionTimes; the sync mark is kept per
// repository, apart from adding records, and goes away together with them in DropContributions.
class Contributions : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    rix_ = signIn(1, "rix").ID;
    ann_ = signIn(2, "ann").ID;
    for (const char* name : {"garden", "shed", "barn"}) {
      exec(
          "INSERT INTO repos (owner_kind, owner_id, name, default_branch, created_at) "
          "VALUES ('user', ?, ?, 'master', '2026-01-01T00:00:00Z')",
          {rix_, name});
    }
  }
  // The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
  static base::Time at(const char* text) { return *base::ParseRFC3339(text); }
  std::int64_t rix_ = 0, ann_ = 0;
  const std::int64_t garden_ = 1, shed_ = 2, barn_ = 3;
};

TEST_F(Contributions, EachRepositoryKindAndRefCountsOnceForWhoeverCameFirst) {
  // Nine items give four rows. The second repeats garden, commit and abc, so rix's earlier item in
  // the list stays; another repository or another kind makes a separate row. The four items with
  // user 0, repository 0, an empty kind or an empty ref are skipped without failing the call.
  ASSERT_TRUE(
      AddContributions(s(), Ctx(),
                       {
                           {rix_, garden_, "commit", "abc", at("2026-03-01T10:00:00+02:00")},
                           {ann_, garden_, "commit", "abc", at("2026-03-05T10:00:00Z")},
                           {ann_, shed_, "commit", "abc", at("2026-03-06T10:00:00Z")},
                           {ann_, garden_, "tag", "abc", at("2026-03-07T10:00:00.5Z")},
                           {0, garden_, "comment", "1", {}},
                           {ann_, 0, "comment", "2", {}},
                           {ann_, garden_, "", "3", {}},
                           {ann_, garden_, "comment", "", {}},
                           {ann_, barn_, "merge_request", "7", {}},
                       }));
  EXPECT_EQ(count("contributions"), 4);
  // 10:00 at +02:00 is stored as 08:00 UTC, and the user id shows that the first item won.
  EXPECT_EQ(one("SELECT user_id || ' ' || occurred_at FROM contributions WHERE repo_id = ? AND "
                "kind = 'commit'",
                {garden_}),
            std::to_string(rix_) + " 2026-03-01T08:00:00Z");
  // The half second of the input is cut off.
  EXPECT_EQ(one("SELECT occurred_at FROM contributions WHERE kind = 'tag'"),
            "2026-03-07T10:00:00Z");
  // The zero time is now.
  auto now_row =
      s().QueryRow(Ctx(), "SELECT occurred_at FROM contributions WHERE repo_id = ?", {barn_});
  ASSERT_TRUE(now_row);
  // A few seconds of slack allow for the time between the insert and this check.
  EXPECT_LE(base::Unix(base::Now()) - base::Unix(now_row->Time(0)), 5);
}

TEST_F(Contributions, AFailedItemLeavesNoneOfTheList) {
  // The first item is valid on its own, so a count of 0 shows that its insert was undone when the
  // second one failed.
  auto failed = AddContributions(
      s(), Ctx(),
      {{rix_, garden_, "commit", "a", {}}, {rix_, 999, "commit", "b", {}}});  // No repo 999.
  ASSERT_FALSE(failed);
  EXPECT_EQ(count("contributions"), 0);
  EXPECT_TRUE(AddContributions(s(), Ctx(), {}));
}

TEST_F(Contributions, TimesByUserRepositoriesAndLowerBound) {
  ASSERT_TRUE(AddContributions(s(), Ctx(),
                               {
                                   {rix_, garden_, "commit", "a", at("2026-01-01T00:00:00Z")},
                                   {rix_, garden_, "commit", "b", at("2026-02-01T00:00:00Z")},
                                   {ann_, shed_, "commit", "c", at("2026-02-02T00:00:00Z")},
                                   {ann_, barn_, "commit", "d", at("2026-02-03T00:00:00Z")},
                               }));
  auto since = at("2026-01-15T00:00:00Z");
  // User 0 means no filter on user. The January 1 record falls before the bound and barn is not in
  // the list, which leaves one record of rix and one of ann.
  auto all = ContributionTimes(s(), Ctx(), 0, {garden_, shed_}, since);
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, UnorderedElementsAre(at("2026-02-01T00:00:00Z"), at("2026-02-02T00:00:00Z")));
  auto anns = ContributionTimes(s(), Ctx(), ann_, {garden_, shed_, barn_}, since);
  ASSERT_TRUE(anns);
  EXPECT_THAT(*anns, UnorderedElementsAre(at("2026-02-02T00:00:00Z"), at("2026-02-03T00:00:00Z")));
  // The bound is inclusive, since a record at exactly that time is returned. ElementsAre also
  // checks the order, oldest first.
  EXPECT_THAT(*ContributionTimes(s(), Ctx(), rix_, {garden_}, at("2026-01-01T00:00:00Z")),
              ElementsAre(at("2026-01-01T00:00:00Z"), at("2026-02-01T00:00:00Z")));
  // An empty repository list selects nothing; it does not mean every repository.
  EXPECT_TRUE(ContributionTimes(s(), Ctx(), 0, {}, since)->empty());
}

TEST_F(Contributions, SyncMarkAndDropping) {
  EXPECT_FALSE(*ContributionSynced(s(), Ctx(), garden_));
  ASSERT_TRUE(MarkContributionSynced(s(), Ctx(), garden_));
  // Marking a repository that is already marked succeeds and changes nothing.
  ASSERT_TRUE(MarkContributionSynced(s(), Ctx(), garden_));
  EXPECT_TRUE(*ContributionSynced(s(), Ctx(), garden_));
  EXPECT_FALSE(*ContributionSynced(s(), Ctx(), shed_));

  ASSERT_TRUE(AddContributions(
      s(), Ctx(), {{rix_, garden_, "commit", "a", {}}, {rix_, shed_, "commit", "a", {}}}));
  // Dropping removes garden's records and its mark together, while shed's record with the same
  // kind and ref stays.
  ASSERT_TRUE(DropContributions(s(), Ctx(), garden_));
  EXPECT_FALSE(*ContributionSynced(s(), Ctx(), garden_));
  EXPECT_EQ(one("SELECT group_concat(repo_id) FROM contributions"), std::to_string(shed_));
}

}  // namespace
}  // namespace wendrix::store
