// Merge-request reviews: one verdict per user, newest wins.
#include "store/reviews.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repofixture.h"
#include "store/merge_requests.h"

namespace wendrix::store {
namespace {

using testing::Ctx;

// Stores review verdicts through UpsertReview and reads them back through ListReviews against a
// fresh merge request for each test. The checks combine that listing with raw SQL, which sets
// timestamps, plants rows and reads columns the listing does not show. A last test needs no
// database and checks the conversion between status values and their text.
class ReviewsTest : public testing::RepoStoreTest {
 protected:
  void SetUp() override {
    RepoStoreTest::SetUp();
    ann_ = AddUser("ann");
    bob_ = AddUser("bob");
    cat_ = AddUser("cat");
    repo_ = MustRepo(RepoOwner::kUser, ann_, "garden").ID;
    mr_ = CreateMergeRequest(s(), Ctx(), repo_, ann_, "t", "", "f", "main")->ID;
  }
  // Flattens the listing into one string, so a single comparison checks order, names and verdicts
  // together. Each entry ends in a space, the last one too.
  std::string Listed() {
    std::string out;
    auto reviews = *ListReviews(s(), Ctx(), mr_);
    for (const Review& r : reviews) {
      out += r.Username + ":" + std::string(ReviewStatusText(r.Status)) + " ";
    }
    return out;
  }
  std::int64_t ann_ = 0, bob_ = 0, cat_ = 0, repo_ = 0, mr_ = 0;
};

TEST_F(ReviewsTest, ANewVerdictReplacesTheOldAndMovesToTheEnd) {
  ASSERT_TRUE(UpsertReview(s(), Ctx(), repo_, mr_, cat_, ReviewStatus::kApproved));
  ASSERT_TRUE(UpsertReview(s(), Ctx(), repo_, mr_, bob_, ReviewStatus::kApproved));
  // Two verdicts in the same second are ordered by user id.
  Exec("UPDATE reviews SET updated_at = '2024-01-01T00:00:00Z'");
  EXPECT_EQ(Listed(), "bob:approved cat:approved ");

  // Bob's new time is later than the fixed 2024 one, so he moves behind cat. The foreign
  // repository id is there to show that an update ignores it.
  ASSERT_TRUE(UpsertReview(s(), Ctx(), repo_ + 100, mr_, bob_, ReviewStatus::kChanges));
  EXPECT_EQ(Listed(), "cat:approved bob:changes ");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reviews"), 2);
  // The stored repository stays as first written.
  EXPECT_EQ(Count("SELECT repo_id FROM reviews WHERE user_id = ?", {bob_}), repo_);
  auto reviews = *ListReviews(s(), Ctx(), mr_);
  EXPECT_FALSE(base::IsZero(reviews[1].UpdatedAt));
  EXPECT_NE(base::FormatRFC3339(reviews[1].UpdatedAt), "2024-01-01T00:00:00Z");
}

TEST_F(ReviewsTest, UnknownVerdictsAndReviewersWithoutAUser) {
  Exec(
      "INSERT INTO reviews (repo_id, mr_id, user_id, status, updated_at) VALUES "
      "(?, ?, ?, 'shrug', '2024-01-01T00:00:00Z'), (?, ?, 4242, 'approved', "
      "'2024-01-01T00:00:00Z')",
      {repo_, mr_, bob_, repo_, mr_});
  // The unknown text 'shrug' reads as dismissed, and the row of user 4242, who has no account, is
  // left out.
  EXPECT_EQ(Listed(), "bob:dismissed ");
}

TEST(ReviewStatuses, TextAtTheBoundary) {
  for (ReviewStatus st : {ReviewStatus::kApproved, ReviewStatus::kRejected, ReviewStatus::kChanges,
                          ReviewStatus::kDismissed}) {
    EXPECT_EQ(ParseReviewStatus(ReviewStatusText(st)), st);
  }
  EXPECT_EQ(ReviewStatusText(ReviewStatus::kChanges), "changes");
  EXPECT_FALSE(ParseReviewStatus("approve"));
}

}  // namespace
}  // namespace wendrix::store
