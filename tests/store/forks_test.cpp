// Fork links and merge requests from forks.
#include "store/forks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repofixture.h"
#include "store/merge_requests.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Covers the two records that tie a fork to its upstream: the repository link written by SetForkOf
// and read by ForkOf and ForkIDs, and the fork and branch that SetMRForkSource notes on a merge
// request. SetUp makes one owner with two upstreams and a third repository that starts unlinked,
// so a test that needs the link sets it itself. ForkMRFrom writes a merge request together with
// its source, and Fed turns the answer of OpenForkMRs into short strings to compare.
class ForksTest : public testing::RepoStoreTest {
 protected:
  void SetUp() override {
    RepoStoreTest::SetUp();
    ann_ = AddUser("ann");
    up1_ = MustRepo(RepoOwner::kUser, ann_, "upstream").ID;
    up2_ = MustRepo(RepoOwner::kUser, ann_, "other-upstream").ID;
    fork_ = MustRepo(RepoOwner::kUser, ann_, "fork").ID;
  }
  // A merge request in the upstream fed by the fork's branch, as fork handling opens one.
  MergeRequest ForkMRFrom(std::int64_t upstream, std::int64_t fork, const std::string& branch) {
    // The fork's id is part of the mirror's name, so the same branch of two forks gets two mirrors
    // in one upstream: branch "topic" of fork 3 becomes "forks/3/topic".
    std::string mirror = "forks/" + std::to_string(fork) + "/" + branch;
    auto m = CreateMergeRequest(s(), Ctx(), upstream, ann_, "from fork", "", mirror, "main");
    EXPECT_TRUE(m) << m.error().Text();
    // The source is recorded against the merge request's ID, so this can only follow the creation.
    EXPECT_TRUE(SetMRForkSource(s(), Ctx(), m->ID, fork, branch));
    return *m;
  }
  // Each entry reads "upstream#number mirror", such as "1#2 forks/3/Feature", and entries keep the
  // store's order.
  std::vector<std::string> Fed(std::int64_t fork, const std::string& branch) {
    std::vector<std::string> out;
    auto fed = OpenForkMRs(s(), Ctx(), fork, branch);
    EXPECT_TRUE(fed) << fed.error().Text();
    for (const ForkMR& f : fed.value_or(std::vector<ForkMR>{})) {
      out.push_back(std::to_string(f.UpstreamID) + "#" + std::to_string(f.Number) + " " + f.Mirror);
    }
    return out;
  }
  std::int64_t ann_ = 0, up1_ = 0, up2_ = 0, fork_ = 0;
};

TEST_F(ForksTest, LinksBetweenForksAndTheirUpstream) {
  // 0 means the repository is no fork, while an unknown repository is an error, so callers can
  // tell the two apart.
  EXPECT_EQ(*ForkOf(s(), Ctx(), up1_), 0);
  EXPECT_TRUE(ForkOf(s(), Ctx(), 999).error().Is(ErrNotFound));
  std::int64_t second = MustRepo(RepoOwner::kUser, ann_, "second-fork").ID;
  ASSERT_TRUE(SetForkOf(s(), Ctx(), second, up1_));
  ASSERT_TRUE(SetForkOf(s(), Ctx(), fork_, up1_));
  // Setting the link of a missing repository reports success, so success does not prove that the
  // repository exists.
  EXPECT_TRUE(SetForkOf(s(), Ctx(), 999, up1_));
  EXPECT_EQ(*ForkOf(s(), Ctx(), fork_), up1_);
  // fork_ was created before second but linked after it, so the expected order is that of
  // creation, not of linking.
  EXPECT_THAT(*ForkIDs(s(), Ctx(), up1_), ElementsAre(fork_, second));
  EXPECT_THAT(*ForkIDs(s(), Ctx(), up2_), IsEmpty());

  // A fork in the middle goes: its forks become forks of its own upstream, which still
  // decides how visible they may be.
  std::int64_t middle = MustRepo(RepoOwner::kUser, ann_, "middle").ID;
  std::int64_t grandchild = MustRepo(RepoOwner::kUser, ann_, "grandchild").ID;
  ASSERT_TRUE(SetForkOf(s(), Ctx(), middle, up1_));
  ASSERT_TRUE(SetForkOf(s(), Ctx(), grandchild, middle));
  ASSERT_TRUE(DeleteRepo(s(), Ctx(), middle));
  EXPECT_EQ(*ForkOf(s(), Ctx(), grandchild), up1_);
  EXPECT_THAT(*ForkIDs(s(), Ctx(), up1_), ElementsAre(fork_, second, grandchild));

  // The upstream goes; its forks stay as ordinary repositories.
  ASSERT_TRUE(DeleteRepo(s(), Ctx(), up1_));
  // The grandchild loses its link too, because the earlier deletion had made it a direct fork of
  // up1_.
  EXPECT_EQ(*ForkOf(s(), Ctx(), fork_), 0);
  EXPECT_EQ(*ForkOf(s(), Ctx(), grandchild), 0);
  EXPECT_THAT(*ForkIDs(s(), Ctx(), up1_), IsEmpty());
}

TEST_F(ForksTest, OpenForkMergeRequestsMatchTheForkAndBranchExactly) {
  std::int64_t stranger = MustRepo(RepoOwner::kUser, ann_, "stranger").ID;
  // Numbers run per upstream: this one is #1 in up1_, the next is #1 in up2_, and "Feature"
  // becomes #2 in up1_.
  MergeRequest first = ForkMRFrom(up1_, fork_, "feature");
  ForkMRFrom(up2_, fork_, "feature");
  ForkMRFrom(up1_, fork_, "Feature");
  ForkMRFrom(up1_, fork_, "feature-2");
  ForkMRFrom(up1_, stranger, "feature");
  // Its source branch is called "feature" too, but it has no fork source and must not be matched.
  CreateMergeRequest(s(), Ctx(), up1_, ann_, "ordinary", "", "feature", "main");

  std::string f = std::to_string(fork_);
  EXPECT_THAT(Fed(fork_, "feature"),
              UnorderedElementsAre(std::to_string(up1_) + "#1 forks/" + f + "/feature",
                                   std::to_string(up2_) + "#1 forks/" + f + "/feature"));
  EXPECT_THAT(Fed(fork_, "Feature"),
              ElementsAre(std::to_string(up1_) + "#2 forks/" + f + "/Feature"));
  // Only open merge requests are fed, so merging the first leaves the one in up2_.
  ASSERT_TRUE(SetMergeRequestStatus(s(), Ctx(), first.ID, MRStatus::kMerged));
  EXPECT_THAT(Fed(fork_, "feature"),
              ElementsAre(std::to_string(up2_) + "#1 forks/" + f + "/feature"));
  // Fork 0 with no branch names no ordinary merge request.
  EXPECT_THAT(Fed(0, ""), IsEmpty());
}

TEST_F(ForksTest, ASourceReadsBackAndAnOrdinaryMergeRequestHasNone) {
  MergeRequest fromFork = ForkMRFrom(up1_, fork_, "topic");
  auto ordinary = *CreateMergeRequest(s(), Ctx(), up1_, ann_, "o", "", "topic", "main");
  ForkSource src = *MRForkSource(s(), Ctx(), fromFork.ID);
  EXPECT_EQ(src.RepoID, fork_);
  EXPECT_EQ(src.Branch, "topic");
  ForkSource none = *MRForkSource(s(), Ctx(), ordinary.ID);
  EXPECT_EQ(none.RepoID, 0);
  EXPECT_EQ(none.Branch, "");
  // An unknown merge request is an error when read, but setting its source below succeeds.
  EXPECT_TRUE(MRForkSource(s(), Ctx(), 999).error().Is(ErrNotFound));
  EXPECT_TRUE(SetMRForkSource(s(), Ctx(), 999, fork_, "x"));
}

TEST_F(ForksTest, DeletingAForkStopsItFeedingAndItsIdIsNotHandedOutAgain) {
  ASSERT_TRUE(SetForkOf(s(), Ctx(), fork_, up1_));
  MergeRequest m = ForkMRFrom(up1_, fork_, "feature");
  ASSERT_TRUE(DeleteRepo(s(), Ctx(), fork_));
  EXPECT_THAT(*ForkIDs(s(), Ctx(), up1_), IsEmpty());
  ForkSource src = *MRForkSource(s(), Ctx(), m.ID);
  // Deletion clears the stored source, so the merge request now reads like an ordinary one.
  EXPECT_EQ(src.RepoID, 0);
  EXPECT_EQ(src.Branch, "");
  // The merge request stays upstream with its mirror branch.
  EXPECT_EQ(MergeRequestByID(s(), Ctx(), up1_, m.ID)->SourceBranch,
            "forks/" + std::to_string(fork_) + "/feature");

  // Nothing is fed under the deleted fork's id any more, and the next repository gets an id
  // of its own, fed by nothing.
  EXPECT_THAT(Fed(fork_, "feature"), IsEmpty());
  std::int64_t again = MustRepo(RepoOwner::kUser, ann_, "again").ID;
  // fork_ had the highest repository id when it was deleted, so numbering from the highest id left
  // would hand it out again.
  EXPECT_GT(again, fork_);
  EXPECT_THAT(Fed(again, "feature"), IsEmpty());
  EXPECT_EQ(*ForkOf(s(), Ctx(), again), 0);
}

}  // namespace
}  // namespace wendrix::store
