// Merge-request timeline events.
#include "store/mr_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repofixture.h"
#include "store/merge_requests.h"

namespace wendrix::store {
namespace {

using testing::Ctx;

// Events hang on a merge request, so each test gets one, written by a user who can also serve as a
// known actor.
class MREventsTest : public testing::RepoStoreTest {
 protected:
  void SetUp() override {
    RepoStoreTest::SetUp();
    ann_ = AddUser("ann");
    repo_ = MustRepo(RepoOwner::kUser, ann_, "garden").ID;
    mr_ = CreateMergeRequest(s(), Ctx(), repo_, ann_, "t", "", "f", "main")->ID;
  }
  std::int64_t ann_ = 0, repo_ = 0, mr_ = 0;
};

// The four events cover the kinds of actor: a user with a row, 0 for nobody, and an id that has no
// row. None of them keeps an event from being stored or listed.
TEST_F(MREventsTest, EventsListOldestFirstWithTheirActors) {
  ASSERT_TRUE(AddMREvent(s(), Ctx(), repo_, mr_, ann_, MREventKind::kPushed, "second\nfirst"));
  ASSERT_TRUE(AddMREvent(s(), Ctx(), repo_, mr_, 0, MREventKind::kMerged, "0123abc"));
  ASSERT_TRUE(AddMREvent(s(), Ctx(), repo_, mr_, 4242, MREventKind::kClosed, ""));
  // The body is past the limit on purpose: it is cut to 4000 characters and not refused, as the
  // last event shows.
  ASSERT_TRUE(
      AddMREvent(s(), Ctx(), repo_, mr_, ann_, MREventKind::kRetitled, std::string(5000, 't')));
  auto events = *ListMREvents(s(), Ctx(), mr_);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Kind, MREventKind::kPushed);
  EXPECT_EQ(events[0].Actor, "ann");
  EXPECT_EQ(events[0].Body, "second\nfirst");
  EXPECT_FALSE(base::IsZero(events[0].CreatedAt));
  EXPECT_EQ(events[1].Kind, MREventKind::kMerged);
  EXPECT_EQ(events[1].ActorID, 0);
  EXPECT_EQ(events[1].Actor, "");  // Nobody known.
  EXPECT_EQ(events[2].ActorID, 4242);
  EXPECT_EQ(events[2].Actor, "");  // A user id without a row: the event still lists.
  EXPECT_EQ(events[3].Body, std::string(4000, 't'));
  EXPECT_LT(events[0].ID, events[1].ID);
  // The kind is stored as its text.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM mr_events WHERE kind = 'retitled' AND repo_id = ?", {repo_}), 1);
}

// Three rows go in and two come out: a row of an unknown kind is skipped and does not fail the
// list for the others.
TEST_F(MREventsTest, AKindThisBuildDoesNotKnowIsLeftOut) {
  ASSERT_TRUE(AddMREvent(s(), Ctx(), repo_, mr_, ann_, MREventKind::kReopened, ""));
  // Written by hand, since AddMREvent takes the enum and has no way to express such a kind.
  Exec(
      "INSERT INTO mr_events (repo_id, mr_id, actor_id, kind, body, created_at) "
      "VALUES (?, ?, 0, 'teleported', '', '')",
      {repo_, mr_});
  // Blanks around a stored kind are ignored when it is read, so this row counts as a forced push
  // event. Its empty creation time does not keep it out either.
  Exec(
      "INSERT INTO mr_events (repo_id, mr_id, actor_id, kind, body, created_at) "
      "VALUES (?, ?, 0, ' forced ', 'x', '')",
      {repo_, mr_});
  auto events = *ListMREvents(s(), Ctx(), mr_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, MREventKind::kReopened);
  EXPECT_EQ(events[1].Kind, MREventKind::kForced);
}

TEST(MREventKinds, TextAtTheBoundary) {
  // Checked in both directions, because these texts are what the rows hold: changing one would
  // make events already stored unreadable.
  const std::pair<MREventKind, std::string_view> kKinds[] = {
      {MREventKind::kPushed, "pushed"},       {MREventKind::kMerged, "merged"},
      {MREventKind::kForced, "forced"},       {MREventKind::kClosed, "closed"},
      {MREventKind::kReopened, "reopened"},   {MREventKind::kRetitled, "retitled"},
      {MREventKind::kRelabeled, "relabeled"},
  };
  for (const auto& [kind, text] : kKinds) {
    EXPECT_EQ(MREventKindText(kind), text);
    EXPECT_EQ(ParseMREventKind(text), kind);
  }
  // An empty text and one in another case give no kind.
  EXPECT_FALSE(ParseMREventKind(""));
  EXPECT_FALSE(ParseMREventKind("Merged"));
}

}  // namespace
}  // namespace wendrix::store
