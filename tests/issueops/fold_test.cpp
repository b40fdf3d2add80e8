// Applying quick actions: which lines an actor may apply, their effects in text order, the
// resolution of the whole final lists, and storing only what the fold set.
#include "issueops/fold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace wendrix::issueops {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using testing::Failure;
using ::testing::IsEmpty;

// Each test starts with the labels urgent and ui and the milestone v1 in repo_. Names such as
// ghost or v2 are not there, which is what the failing cases rely on.
class FoldTest : public testing::IssueOpsTest {
 protected:
  void SetUp() override {
    IssueOpsTest::SetUp();
    urgent_ = Label("urgent");
    ui_ = Label("ui");
    v1_ = Milestone("v1");
  }
  std::int64_t urgent_ = 0, ui_ = 0, v1_ = 0;
};

// The flags of a result as text: "L" labels, "A" assignees, "M" meta.
std::string Flags(const quickResult& r) {
  std::string out;
  if (r.LabelsSet) out += "L";
  if (r.AssigneesSet) out += "A";
  if (r.MetaSet) out += "M";
  // The dash keeps "nothing set" apart from the empty string, which the table in Cases uses for a
  // fold that fails.
  return out.empty() ? "-" : out;
}

TEST_F(FoldTest, Cases) {
  enum Actor { kTriage, kReader, kCreator };
  struct Case {
    std::string_view name;
    quickState start;
    Actor actor;
    std::string text;
    std::string want_text;   // Or the failure.
    std::string want_flags;  // "" when the fold fails.
    std::vector<std::int64_t> want_labels = {};
    std::vector<std::int64_t> want_assignees = {};
  };
  // Commands change the lists of names first, and then the whole final list is turned into ids. So
  // "/assign @bob" fails on gone, who was already on the list, and "/label ~urgent" on top of ui
  // gives the ids of both. Usernames match whatever their case, label names must match exactly. A
  // flag says that a command applied, not that the list changed: assigning @Alice when alice is
  // there still sets A. The date 2027-02-30 has the right form, but February has no such day.
  const Case kCases[] = {
      {"reporter labels", {}, kTriage, "a sentence\n/label ~urgent", "a sentence", "L", {urgent_}},
      {"reader edits: lines stay",
       {},
       kReader,
       "a sentence\n/label ~urgent",
       "a sentence\n/label ~urgent",
       "-"},
      {"author creating: only confidential applies",
       {},
       kCreator,
       "/confidential\n/label ~urgent",
       "/label ~urgent",
       "M"},
      {"unknown label", {}, kTriage, "/label ~ghost", "err.labelMissing(ghost)", ""},
      {"assign in other case adds nobody",
       {.Assignees = {"alice"}},
       kTriage,
       "/assign @Alice",
       "",
       "A",
       {},
       {alice_}},
      {"unassign in other case removes",
       {.Assignees = {"alice"}},
       kTriage,
       "/unassign @ALICE",
       "",
       "A",
       {},
       {}},
      {"label in other case is another label",
       {.Labels = {"urgent"}},
       kTriage,
       "/label ~Urgent",
       "err.labelMissing(Urgent)",
       ""},
      {"due date that is no date", {}, kTriage, "/due 2027-02-30", "err.issueDue", ""},
      {"label then unlabel", {}, kTriage, "/label ~urgent ~ui\n/unlabel ~urgent", "", "L", {ui_}},
      {"resolution covers the whole list",
       {.Labels = {"ui"}},
       kTriage,
       "/label ~urgent",
       "",
       "L",
       {ui_, urgent_}},
      {"same label twice",
       {.Labels = {"urgent"}},
       kTriage,
       "/label ~urgent ~urgent",
       "",
       "L",
       {urgent_}},
      {"assignee who left fails any assign line",
       {.Assignees = {"gone"}},
       kTriage,
       "/assign @bob",
       "err.assignee(gone)",
       ""},
      {"unknown milestone", {}, kTriage, "/milestone %v2", "err.milestone", ""},
      {"commands in a fence stay",
       {},
       kTriage,
       "```\n/label ~urgent\n```",
       "```\n/label ~urgent\n```",
       "-"},
      {"only commands leave no text",
       {},
       kTriage,
       "/label ~ui\n/assign @bob",
       "",
       "LA",
       {ui_},
       {bob_}},
      {"carriage returns without commands", {}, kTriage, "a\r\nb\r\n", "a\nb\n", "-"},
      {"reader's assign stays while creating",
       {},
       kCreator,
       "text\n/assign @bob",
       "text\n/assign @bob",
       "-"},
  };
  for (const auto& c : kCases) {
    // The two flags carry the actor's rights: kTriage sets the first, kCreator the second, and
    // kReader neither.
    auto got =
        foldQuick(s(), Ctx(), repo_, c.start, c.text, c.actor == kTriage, c.actor == kCreator);
    // A failed result holds no value, so the case has to end here, before the dereferences below.
    if (c.want_flags.empty()) {
      EXPECT_EQ(Failure(got), c.want_text) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Text, c.want_text) << c.name;
    EXPECT_EQ(Flags(*got), c.want_flags) << c.name;
    // touched must agree with the three flags: true as soon as one of them is set.
    EXPECT_EQ(got->touched(), c.want_flags != "-") << c.name;
    EXPECT_EQ(got->LabelIDs, c.want_labels) << c.name;
    EXPECT_EQ(got->AssigneeIDs, c.want_assignees) << c.name;
  }
}

TEST_F(FoldTest, MetaCommandsKeepTheUntouchedValues) {
  // The values are, in order, labels, assignees, milestone, due date and confidential.
  quickState start{{}, {}, "v1", "2027-05-01", false};
  // One flag covers milestone, due date and confidential together. A fold that sets it must also
  // carry over the values the text didn't name, with the milestone's title turned into its id.
  auto conf = foldQuick(s(), Ctx(), repo_, start, "/confidential", true, false);
  ASSERT_TRUE(conf) << conf.error().Text();
  EXPECT_EQ(Flags(*conf), "M");
  EXPECT_TRUE(conf->Confidential);
  EXPECT_EQ(conf->MilestoneID, v1_);
  EXPECT_EQ(conf->Due, "2027-05-01");

  // Commands apply in text order, so the later date wins.
  auto two_dues =
      foldQuick(s(), Ctx(), repo_, start, "/due 2027-01-01\n/due 2027-02-02", true, false);
  ASSERT_TRUE(two_dues);
  EXPECT_EQ(two_dues->Due, "2027-02-02");
  EXPECT_FALSE(two_dues->Confidential);

  // Without a meta command the due date and flag still come back as they were.
  auto plain = foldQuick(s(), Ctx(), repo_, start, "no commands", true, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Due, "2027-05-01");
  // The id is 0 although the start state names v1: without a meta command the milestone isn't
  // looked up. A caller should read MilestoneID only if MetaSet is true.
  EXPECT_EQ(plain->MilestoneID, 0);
  EXPECT_FALSE(plain->touched());
}

// Both commands empty a list, so a fold that worked on the caller's own lists would leave start
// without its entries.
TEST_F(FoldTest, TheCallersListsStayUnchanged) {
  quickState start{{"urgent"}, {"alice"}, "", "", false};
  ASSERT_TRUE(
      foldQuick(s(), Ctx(), repo_, start, "/unlabel ~urgent\n/unassign @alice", true, false));
  EXPECT_THAT(start.Labels, ElementsAre("urgent"));
  EXPECT_THAT(start.Assignees, ElementsAre("alice"));
}

TEST_F(FoldTest, PersistWritesOnlyWhatTheFoldSet) {
  store::NewIssue in;
  in.LabelIDs = {urgent_};
  in.AssigneeIDs = {alice_};
  in.MilestoneID = v1_;
  in.DueOn = "2027-05-01";
  store::Issue is = Issue("t", in);
  // Puts the time of change at a fixed moment in the past, so a write that renews it would show in
  // the check below.
  Exec("UPDATE issues SET updated_at = '2020-01-01T00:00:00Z' WHERE id = ?", {is.ID});

  auto none = foldQuick(s(), Ctx(), repo_, quickFromIssue(is), "just text", true, false);
  ASSERT_TRUE(none);
  ASSERT_TRUE(persistQuick(s(), Ctx(), repo_, is.ID, *none));
  EXPECT_EQ(base::FormatRFC3339(Reread(is).UpdatedAt), "2020-01-01T00:00:00Z");

  // The start state comes from the issue as created, with urgent on it, so the fold's full list is
  // urgent and ui and storing it keeps both.
  auto labels = foldQuick(s(), Ctx(), repo_, quickFromIssue(is), "/label ~ui", true, false);
  ASSERT_TRUE(labels);
  ASSERT_TRUE(persistQuick(s(), Ctx(), repo_, is.ID, *labels));
  store::Issue after = Reread(is);
  // Asserted because the next lines index the first two labels, which come back sorted by name and
  // not in the order they were added.
  ASSERT_EQ(after.Labels.size(), 2u);
  EXPECT_EQ(after.Labels[0].Name, "ui");
  EXPECT_EQ(after.Labels[1].Name, "urgent");
  EXPECT_THAT(after.Assignees, ElementsAre("alice"));

  // Starts from the reread issue, as the first copy lacks the ui label. The text sets the meta and
  // assignee flags but not the label flag, so both labels must survive the write.
  auto meta = foldQuick(s(), Ctx(), repo_, quickFromIssue(after), "/confidential\n/unassign @alice",
                        true, false);
  ASSERT_TRUE(meta);
  ASSERT_TRUE(persistQuick(s(), Ctx(), repo_, is.ID, *meta));
  after = Reread(is);
  EXPECT_TRUE(after.Confidential);
  EXPECT_EQ(after.Milestone, "v1");
  EXPECT_EQ(after.DueOn, "2027-05-01");
  EXPECT_THAT(after.Assignees, IsEmpty());
  EXPECT_EQ(after.Labels.size(), 2u);
}

// Labels and assignees are given out of name order on purpose of the check: urgent before ui, bob
// before alice. The state lists them by name.
TEST_F(FoldTest, QuickStateFromAnIssue) {
  store::NewIssue in;
  in.LabelIDs = {urgent_, ui_};
  in.AssigneeIDs = {bob_, alice_};
  in.MilestoneID = v1_;
  in.DueOn = "2027-05-01";
  in.Confidential = true;
  quickState q = quickFromIssue(Issue("t", in));
  EXPECT_THAT(q.Labels, ElementsAre("ui", "urgent"));
  EXPECT_THAT(q.Assignees, ElementsAre("alice", "bob"));
  EXPECT_EQ(q.Milestone, "v1");
  EXPECT_EQ(q.Due, "2027-05-01");
  EXPECT_TRUE(q.Confidential);
}

}  // namespace
}  // namespace wendrix::issueops
