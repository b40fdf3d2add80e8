// The facts of an issue event: English summaries, the fresh read, and no event for an issue
// that is gone.
#include "issueops/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace wendrix::issueops {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;

TEST(IssueSummary, Kinds) {
  struct Case {
    std::string_view kind, want;
  };
  // The commented summary leaves out the title, and a kind that isn't known falls back to the
  // wording for opened.
  const Case kCases[] = {
      {"opened", "issue #7 opened: Login fails"},
      {"closed", "issue #7 closed: Login fails"},
      {"reopened", "issue #7 reopened: Login fails"},
      {"updated", "issue #7 updated: Login fails"},
      {"commented", "comment on issue #7"},
      {"something else", "issue #7 opened: Login fails"},
  };
  for (const auto& c : kCases) EXPECT_EQ(issueSummary(c.kind, 7, "Login fails"), c.want) << c.kind;
  // A title is an argument, never a format.
  EXPECT_EQ(issueSummary("closed", 1, "100% %s done"), "issue #1 closed: 100% %s done");
}

class EventTest : public testing::IssueOpsTest {};

// The issue is closed in the store after it was created, while the local copy still dates from
// before that. The event must say closed, so it has to come from a new read.
TEST_F(EventTest, TheEventShowsTheIssueAsItIsNow) {
  std::int64_t urgent = Label("urgent");
  std::int64_t v1 = Milestone("v1");
  store::NewIssue in;
  in.Description = "steps";
  in.Confidential = true;
  in.LabelIDs = {urgent};
  in.AssigneeIDs = {bob_};
  in.MilestoneID = v1;
  in.DueOn = "2027-05-01";
  store::Issue is = Issue("Login fails", in);
  ASSERT_TRUE(store::SetIssueState(s(), Ctx(), is.ID, "closed"));

  // Two things are passed in that must not come out again: the base address ends in two slashes,
  // while the URL below has a single one before the owner path, and the comment text is dropped
  // because the kind is closed.
  auto ev =
      issueEvent(s(), "https://git.example.test//", is.Number, "bob", "closed", "ignored", repo_);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "issue");
  EXPECT_EQ(ev->Project, "ann/garden");
  EXPECT_EQ(ev->Summary, "issue #1 closed: Login fails");
  EXPECT_EQ(ev->URL, "https://git.example.test/ann/garden/-/issues/1");
  EXPECT_EQ(ev->Actor, "bob");
  EXPECT_EQ(ev->Comment, "");
  EXPECT_EQ(ev->Issue.ID, 1);
  EXPECT_EQ(ev->Issue.Status, "closed");
  EXPECT_TRUE(ev->Issue.Confidential);
  // The author is alice, the fixture's default, and the actor is bob: the event keeps who wrote
  // the issue apart from who acted on it.
  EXPECT_EQ(ev->Issue.Author, "alice");
  EXPECT_THAT(ev->Issue.Labels, ElementsAre("urgent"));
  EXPECT_THAT(ev->Issue.Assignees, ElementsAre("bob"));
  EXPECT_EQ(ev->Issue.Milestone, "v1");
  EXPECT_EQ(ev->Issue.DueDate, "2027-05-01");
  EXPECT_EQ(ev->Issue.Description, "steps");
  EXPECT_EQ(ev->Issue.Action, "closed");
  EXPECT_EQ(ev->Issue.URL, ev->URL);

  // With the kind commented, the comment text does come through.
  auto comment =
      issueEvent(s(), "https://git.example.test", 1, "ann", "commented", "thanks", repo_);
  ASSERT_TRUE(comment);
  EXPECT_EQ(comment->Comment, "thanks");
  EXPECT_EQ(comment->Summary, "comment on issue #1");

  // Deletion goes by the row's id and the event by the issue's number. Once the row is gone, the
  // same call that worked above gives no event.
  ASSERT_TRUE(store::DeleteIssue(s(), Ctx(), repo_.ID, is.ID));
  EXPECT_FALSE(issueEvent(s(), "https://git.example.test", 1, "bob", "closed", "", repo_));
}

}  // namespace
}  // namespace wendrix::issueops
