// The issue store: validators, per-repository numbers (also under concurrent creation), the
// list's confidential rule and plain-text search, packed labels and assignees, state changes,
// whole-set replacement, deletion, comments and links.
#include "store/issues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/utf8.h"
#include "repofixture.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::KeyOf;

// Runs the issue validators over tables of inputs, then drives the issue functions against a store
// and checks them by reading issues back or counting rows in SQL. StatusKey brings a Status down
// to one string: a marker for success, the key of a localised error, or the plain text of another
// error, so a comparison that fails shows which kind came back. IssuesTest supplies three users
// and two repositories: the work is done in repo_, while other_ holds labels, milestones and
// issues that must not cross over. The structs returned are snapshots, so tests read an issue
// again to see the effect of a write.
std::string StatusKey(const Status& s) {
  if (s) return "<success>";
  const Error::LocalisedPart* l = s.error().AsLocalised();
  return l ? l->key : "<plain: " + s.error().Text() + ">";
}

TEST(IssueValidators, Cases) {
  struct Case {
    std::string_view name;
    // The validators run while the table is being built, so the loop below only compares results.
    Status got;
    std::string_view want;  // The error key, or "" for success.
  };
  // One character over the limit of 50 for labels, and the title below is one over the limit of 80
  // for milestones.
  const std::string long_label(51, 'a');
  const std::string long_title(81, 'm');
  std::string wide_label;
  // Fifty letters in 100 bytes, accepted only if the limit counts characters.
  for (int i = 0; i < 50; ++i) wide_label += "é";
  // An empty due date is valid and means none. February follows the full leap year rule: 1900 is
  // divisible by 100 but not by 400 and has no 29th, 2000 has one. Labels take letters and digits
  // of other scripts, inner spaces, underscores and hyphens; milestones take dots as well, but no
  // slash. The literal with the unit separator is split in two because a hex escape runs on over
  // every hex digit, and the b would become part of it.
  const Case kCases[] = {
      {"due empty", ValidDue(""), ""},
      {"due blanks", ValidDue("  "), ""},
      {"due leap day", ValidDue("2028-02-29"), ""},
      {"due trimmed", ValidDue(" 2026-12-31\n"), ""},
      {"due no leap day", ValidDue("2027-02-29"), "err.issueDue"},
      {"due 30 February", ValidDue("2026-02-30"), "err.issueDue"},
      {"due 1900 no leap day", ValidDue("1900-02-29"), "err.issueDue"},
      {"due 2000 leap day", ValidDue("2000-02-29"), ""},
      {"due one-digit month", ValidDue("2026-1-05"), "err.issueDue"},
      {"due day first", ValidDue("05-01-2026"), "err.issueDue"},
      {"due month 13", ValidDue("2027-13-01"), "err.issueDue"},
      {"due day 0", ValidDue("2027-01-00"), "err.issueDue"},
      {"due 31 April", ValidDue("2027-04-31"), "err.issueDue"},
      {"due slashes", ValidDue("2027/01/05"), "err.issueDue"},
      {"label inner space", ValidLabelName("needs review"), ""},
      {"label underscore and digit", ValidLabelName("part_2"), ""},
      {"label accented", ValidLabelName("Überfällig"), ""},
      {"label other script digits", ValidLabelName("٣ ways"), ""},
      {"label hyphen", ValidLabelName("good-first"), ""},
      {"label 50 characters", ValidLabelName(std::string(50, 'a')), ""},
      {"label 50 characters of two bytes", ValidLabelName(wide_label), ""},
      {"label 51 characters", ValidLabelName(long_label), "err.labelName"},
      {"label slash", ValidLabelName("a/b"), "err.labelName"},
      {"label colon", ValidLabelName("a:b"), "err.labelName"},
      {"label dot", ValidLabelName("v1.2"), "err.labelName"},
      {"label blank", ValidLabelName("   "), "err.labelName"},
      {"label unit separator",
       ValidLabelName("a\x1f"
                      "b"),
       "err.labelName"},
      {"label tab inside", ValidLabelName("a\tb"), "err.labelName"},
      {"label bad byte", ValidLabelName("a\xff"), "err.labelName"},
      {"milestone dots", ValidMilestoneTitle("Release 1.2.3"), ""},
      {"milestone slash", ValidMilestoneTitle("1/2"), "err.milestoneName"},
      {"milestone 80 characters", ValidMilestoneTitle(std::string(80, 'm')), ""},
      {"milestone 81 characters", ValidMilestoneTitle(long_title), "err.milestoneName"},
      {"milestone empty", ValidMilestoneTitle(""), "err.milestoneName"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(StatusKey(c.got), c.want.empty() ? "<success>" : std::string(c.want)) << c.name;
  }
}

TEST(IssueValidators, NormalizeColor) {
  // No colour gives the default one, which labels created through MustLabel therefore have.
  EXPECT_EQ(NormalizeColor("").value_or("?"), "#428fdc");
  EXPECT_EQ(NormalizeColor(" #A1B2C3 ").value_or("?"), "#a1b2c3");
  // The rest is strict: the hash sign is required, followed by exactly six hex digits. The short
  // form with three is refused.
  EXPECT_EQ(KeyOf(NormalizeColor("428fdc")), "err.labelColor");
  EXPECT_EQ(KeyOf(NormalizeColor("#abc")), "err.labelColor");
  EXPECT_EQ(KeyOf(NormalizeColor("#abcdeg")), "err.labelColor");
  EXPECT_EQ(KeyOf(NormalizeColor("#abcdef0")), "err.labelColor");
}

class IssuesTest : public testing::RepoStoreTest {
 protected:
  void SetUp() override {
    RepoStoreTest::SetUp();
    // ann owns both repositories; bob and cid are given no membership here.
    ann_ = AddUser("ann");
    bob_ = AddUser("bob");
    cid_ = AddUser("cid");
    repo_ = MustRepo(RepoOwner::kUser, ann_, "garden").ID;
    other_ = MustRepo(RepoOwner::kUser, ann_, "shed").ID;
  }

  // The options are taken by value, so setting the title leaves the caller's struct alone and one
  // NewIssue can serve several issues. A failure is reported and gives an empty Issue, so the test
  // runs on without reading a missing value.
  Issue MustIssue(std::int64_t repo, std::int64_t author, const std::string& title,
                  NewIssue in = {}) {
    in.Title = title;
    auto is = CreateIssue(s(), Ctx(), repo, author, in);
    EXPECT_TRUE(is) << is.error().Text();
    return is ? *is : Issue{};
  }

  // Creating goes by name within the repository, so asking twice for one name gives the same label
  // back.
  Label MustLabel(std::int64_t repo, const std::string& name) {
    auto l = UpsertLabel(s(), Ctx(), repo, name, "");
    EXPECT_TRUE(l) << l.error().Text();
    return l ? *l : Label{};
  }

  // Repository 0 stands for repo_. The numbers keep the order of the list, which the tests rely on
  // to see the newest issue first.
  std::vector<std::int64_t> Numbers(const IssueFilter& f, std::int64_t repo = 0) {
    auto list = ListIssues(s(), Ctx(), repo ? repo : repo_, f);
    EXPECT_TRUE(list) << list.error().Text();
    std::vector<std::int64_t> out;
    if (list) {
      for (const Issue& is : *list) out.push_back(is.Number);
    }
    return out;
  }

  std::int64_t ann_ = 0, bob_ = 0, cid_ = 0, repo_ = 0, other_ = 0;
};

TEST_F(IssuesTest, CreationTrimsAndCutsTheTitleAndRefusesLongDescriptions) {
  // Trimming comes before cutting: if the text were cut first, the two leading blanks would use up
  // two of the 200 characters and only 198 letters would be left.
  Issue is = MustIssue(repo_, bob_, "  " + std::string(250, 't') + "  ");
  EXPECT_EQ(is.Title, std::string(200, 't'));
  EXPECT_EQ(is.Number, 1);
  EXPECT_EQ(is.Author, "bob");
  EXPECT_EQ(is.Status, "open");
  EXPECT_TRUE(base::IsZero(is.ClosedAt));
  EXPECT_FALSE(base::IsZero(is.CreatedAt));

  // A cut counts characters and never splits one.
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "é";
  // The 201 letters take 402 bytes; a cut at 200 bytes would have left only 100 of them.
  EXPECT_EQ(base::RuneCount(MustIssue(repo_, bob_, wide).Title), 200u);

  NewIssue in;
  in.Title = "   ";
  EXPECT_EQ(KeyOf(CreateIssue(s(), Ctx(), repo_, bob_, in)), "err.issueTitle");
  in.Title = "long";
  // A title that is too long is cut, but a description that is too long is refused: 20000
  // characters pass and one more does not.
  in.Description = std::string(20000, 'd');
  auto ok = CreateIssue(s(), Ctx(), repo_, bob_, in);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Description.size(), 20000u);
  in.Description += "d";
  EXPECT_EQ(KeyOf(CreateIssue(s(), Ctx(), repo_, bob_, in)), "err.issueBody");
  in.Description = "";
  in.DueOn = "2026-1-05";
  EXPECT_EQ(KeyOf(CreateIssue(s(), Ctx(), repo_, bob_, in)), "err.issueDue");
  // The three are the trimmed title, the wide title and the description exactly at its limit; the
  // refused calls added none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issues"), 3);
}

TEST_F(IssuesTest, NumbersArePerRepositoryAndOnlyTheHighestComesBack) {
  MustIssue(repo_, bob_, "one");
  MustIssue(repo_, bob_, "two");
  Issue three = MustIssue(repo_, bob_, "three");
  EXPECT_EQ(MustIssue(other_, bob_, "elsewhere").Number, 1);

  // The next number is the highest one in use plus one. With 3 deleted the highest is 2, so 3 is
  // given out again and may then mean a different issue.
  ASSERT_TRUE(DeleteIssue(s(), Ctx(), repo_, three.ID));
  EXPECT_EQ(MustIssue(repo_, bob_, "three again").Number, 3);

  auto two = IssueByNumber(s(), Ctx(), repo_, 2);
  ASSERT_TRUE(two);
  // Deleting from the middle leaves a gap: 1 and 3 remain, so the next number is 4 and 2 stays
  // unused.
  ASSERT_TRUE(DeleteIssue(s(), Ctx(), repo_, two->ID));
  EXPECT_EQ(MustIssue(repo_, bob_, "four").Number, 4);
  EXPECT_TRUE(IssueByNumber(s(), Ctx(), repo_, 2).error().Is(ErrNotFound));
}

TEST_F(IssuesTest, TwoWritersCreatingAtOnceGetConsecutiveNumbers) {
  constexpr int kEach = 15;
  // Each thread writes only to its own slot of the two arrays, so no lock is needed.
  std::vector<std::string> failures[2];
  std::vector<std::int64_t> numbers[2];
  {
    // The threads are joined where this block ends. The results must be read after it, never
    // inside.
    std::jthread writers[2];
    for (int w = 0; w < 2; ++w) {
      // w is captured by value because the loop changes it while the thread is already running.
      writers[w] = std::jthread([&, w] {
        for (int i = 0; i < kEach; ++i) {
          NewIssue in;
          in.Title = "writer " + std::to_string(w) + " issue " + std::to_string(i);
          auto is = CreateIssue(s(), Ctx(), repo_, w == 0 ? bob_ : cid_, in);
          if (is) {
            numbers[w].push_back(is->Number);
          } else {
            failures[w].push_back(is.error().Text());
          }
        }
      });
    }
  }
  EXPECT_THAT(failures[0], IsEmpty());
  EXPECT_THAT(failures[1], IsEmpty());
  // How the two writers interleave differs from run to run, so only the union is fixed: 1 to 30,
  // with no number missing or given twice.
  std::vector<std::int64_t> all = numbers[0];
  all.insert(all.end(), numbers[1].begin(), numbers[1].end());
  std::sort(all.begin(), all.end());
  std::vector<std::int64_t> want;
  for (int n = 1; n <= 2 * kEach; ++n) want.push_back(n);
  EXPECT_EQ(all, want);
}

TEST_F(IssuesTest, CreationChecksEveryReferenceAndStoresNothingOnFailure) {
  // The foreign label has the same name as the own one, so a check that went by name would let it
  // through.
  Label foreign = MustLabel(other_, "bug");
  Label own = MustLabel(repo_, "bug");
  auto ms = UpsertMilestone(s(), Ctx(), other_, "v1", "");
  ASSERT_TRUE(ms);

  NewIssue in;
  in.Title = "t";
  // The valid label comes first, so the refusal has to come from looking at the whole list, and
  // the error must name the id that failed.
  in.LabelIDs = {own.ID, foreign.ID};
  auto bad_label = CreateIssue(s(), Ctx(), repo_, bob_, in);
  ASSERT_EQ(KeyOf(bad_label), "err.labelMissing");
  EXPECT_THAT(bad_label.error().AsLocalised()->args,
              ElementsAre(base::Arg(std::to_string(foreign.ID))));

  // From here one reference is put right and the next one made wrong, so each key belongs to a
  // single cause. A MilestoneID of 0 means no milestone.
  in.LabelIDs = {own.ID};
  in.MilestoneID = ms->ID;
  EXPECT_EQ(KeyOf(CreateIssue(s(), Ctx(), repo_, bob_, in)), "err.milestone");

  in.MilestoneID = 0;
  in.AssigneeIDs = {9999};
  auto bad_user = CreateIssue(s(), Ctx(), repo_, bob_, in);
  ASSERT_EQ(KeyOf(bad_user), "err.assignee");
  EXPECT_THAT(bad_user.error().AsLocalised()->args, ElementsAre(base::Arg("9999")));

  EXPECT_EQ(Count("SELECT COUNT(*) FROM issues"), 0);
  // own.ID was valid in all three attempts, yet no row for it may be left behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_labels"), 0);

  // Repeated ids at creation are harmless.
  in.AssigneeIDs = {cid_, bob_, cid_};
  // The doubled label must give one entry, and cid_, bob_, cid_ above must give two assignees.
  in.LabelIDs = {own.ID, own.ID};
  Issue is = MustIssue(repo_, bob_, "t", in);
  EXPECT_THAT(is.Assignees, ElementsAre("bob", "cid"));
  EXPECT_THAT(is.AssigneeIDs, ElementsAre(bob_, cid_));
  ASSERT_EQ(is.Labels.size(), 1u);
  EXPECT_EQ(is.Labels[0].Name, "bug");
  EXPECT_EQ(is.Labels[0].Color, "#428fdc");
  // A label that comes as part of an issue does not carry its repository, so RepoID must not be
  // used from here.
  EXPECT_EQ(is.Labels[0].RepoID, 0);
}

TEST_F(IssuesTest, LabelsAndAssigneesComeSortedWithTheMilestone) {
  Label zeta = MustLabel(repo_, "zeta");
  Label alpha = MustLabel(repo_, "Alpha");
  auto ms = UpsertMilestone(s(), Ctx(), repo_, " Release 2 ", "2027-01-05");
  ASSERT_TRUE(ms) << ms.error().Text();
  NewIssue in;
  // Both sets are given in the reverse of the expected order, and zeta also has the lower id, so
  // the result can only come from sorting by name.
  in.LabelIDs = {zeta.ID, alpha.ID};
  in.AssigneeIDs = {cid_, ann_};
  in.MilestoneID = ms->ID;
  in.DueOn = " 2027-02-01 ";
  Issue is = MustIssue(repo_, bob_, "sorted", in);
  ASSERT_EQ(is.Labels.size(), 2u);
  EXPECT_EQ(is.Labels[0].Name, "Alpha");  // Byte order: capitals first.
  EXPECT_EQ(is.Labels[1].Name, "zeta");
  // The id must move together with its name when the labels are sorted.
  EXPECT_EQ(is.Labels[1].ID, zeta.ID);
  EXPECT_THAT(is.Assignees, ElementsAre("ann", "cid"));
  EXPECT_THAT(is.AssigneeIDs, ElementsAre(ann_, cid_));
  EXPECT_EQ(is.Milestone, "Release 2");
  EXPECT_EQ(is.MilestoneID, ms->ID);
  EXPECT_EQ(is.DueOn, "2027-02-01");

  // The list reads the same in its one query.
  auto list = ListIssues(s(), Ctx(), repo_, IssueFilter{});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Labels[0].Name, "Alpha");
  EXPECT_THAT((*list)[0].Assignees, ElementsAre("ann", "cid"));
  EXPECT_EQ((*list)[0].Milestone, "Release 2");
}

TEST_F(IssuesTest, UpsertsKeepTheIdAndChangeOnlyColourOrDueDate) {
  auto first = UpsertLabel(s(), Ctx(), repo_, " urgent ", "#FF0000");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "urgent");
  EXPECT_EQ(first->Color, "#ff0000");
  // The name was trimmed before it was stored, so "urgent" finds the row made from " urgent " and
  // only the colour changes.
  auto again = UpsertLabel(s(), Ctx(), repo_, "urgent", "#00ff00");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->Color, "#00ff00");
  // Names compare byte for byte.
  EXPECT_NE(MustLabel(repo_, "Urgent").ID, first->ID);
  EXPECT_EQ(KeyOf(UpsertLabel(s(), Ctx(), repo_, "a/b", "")), "err.labelName");
  EXPECT_EQ(KeyOf(UpsertLabel(s(), Ctx(), repo_, "ok", "red")), "err.labelColor");
  auto labels = ListLabels(s(), Ctx(), repo_);
  ASSERT_TRUE(labels);
  // Just "urgent" and "Urgent" exist, so the two refused calls above created nothing. Capitals
  // sort before small letters in byte order.
  ASSERT_EQ(labels->size(), 2u);
  EXPECT_EQ((*labels)[0].Name, "Urgent");
  EXPECT_EQ((*labels)[1].Name, "urgent");

  auto m1 = UpsertMilestone(s(), Ctx(), repo_, "v1", "");
  auto m2 = UpsertMilestone(s(), Ctx(), repo_, "v1", "2027-03-01");
  ASSERT_TRUE(m1 && m2);
  // A second call with the same title moves the due date of the existing milestone and makes no
  // new one.
  EXPECT_EQ(m1->ID, m2->ID);
  EXPECT_EQ(m2->DueOn, "2027-03-01");
  EXPECT_EQ(m2->State, "open");
  EXPECT_EQ(KeyOf(UpsertMilestone(s(), Ctx(), repo_, "v2", "2027-02-30")), "err.issueDue");
  EXPECT_EQ(KeyOf(UpsertMilestone(s(), Ctx(), repo_, "1/2", "")), "err.milestoneName");
  // The refused date above must not have created the milestone "v2".
  EXPECT_TRUE(MilestoneByTitle(s(), Ctx(), repo_, "v2").error().Is(ErrNotFound));
  EXPECT_TRUE(LabelByName(s(), Ctx(), other_, "urgent").error().Is(ErrNotFound));
}

TEST_F(IssuesTest, TheConfidentialRuleNarrowsOnlyThisRepository) {
  NewIssue secret;
  secret.Confidential = true;
  MustIssue(repo_, ann_, "public one");            // 1
  MustIssue(repo_, bob_, "bob's secret", secret);  // 2
  MustIssue(repo_, cid_, "cid's secret", secret);  // 3
  MustIssue(other_, bob_, "bob's secret elsewhere", secret);
  Issue closed_secret = MustIssue(other_, bob_, "closed secret elsewhere", secret);
  // This issue and the one before it have the same author as the secret in repo_. If the author's
  // exception were not bound to the repository, or if a state let rows past it, they would turn up
  // in bob's list as extra numbers.
  ASSERT_TRUE(SetIssueState(s(), Ctx(), closed_secret.ID, "closed"));

  IssueFilter f;
  f.State = "all";
  // A viewer of 0 is no author, so only the public issue is left.
  EXPECT_THAT(Numbers(f), ElementsAre(1)) << "nobody";
  f.ViewerID = bob_;
  // The author sees their own confidential issue of this repository, and none of another
  // repository, open or closed.
  EXPECT_THAT(Numbers(f), ElementsAre(2, 1));
  f.ViewerID = cid_;
  EXPECT_THAT(Numbers(f), ElementsAre(3, 1));
  // Triage lifts the rule altogether and needs no viewer.
  f.Triage = true;
  f.ViewerID = 0;
  EXPECT_THAT(Numbers(f), ElementsAre(3, 2, 1));
}

TEST_F(IssuesTest, ListFiltersByStateTextLabelAndAssignee) {
  Label bug = MustLabel(repo_, "bug");
  // No issue carries this label. It exists so that a search for "Bug" stays empty because case
  // counts, and not because the label is unknown.
  MustLabel(repo_, "Bug");
  NewIssue in;
  in.Description = "Steps: enter 100% and wait";
  MustIssue(repo_, bob_, "Login fails", in);  // 1
  in = {};
  in.LabelIDs = {bug.ID};
  in.AssigneeIDs = {cid_};
  Issue two = MustIssue(repo_, bob_, "snake_case names", in);  // 2
  // The decoy for the pattern characters: as wildcards, "snake_case" would match "snakeXcase" and
  // "100%" would match "1000 users", and number 3 would appear in those results.
  MustIssue(repo_, bob_, "snakeXcase and 1000 users");         // 3
  ASSERT_TRUE(SetIssueState(s(), Ctx(), two.ID, "closed"));

  struct Case {
    std::string_view name;
    IssueFilter f;
    std::vector<std::int64_t> want;
  };
  // A state the filter does not know, even "ALL" in capitals, falls back to open and does not
  // widen the list. Text and user names match in any case, while label names are trimmed but must
  // match exactly.
  const Case kCases[] = {
      {"open by default", {}, {3, 1}},
      {"unknown state is open", {.State = "ALL"}, {3, 1}},
      {"closed", {.State = "closed"}, {2}},
      {"all", {.State = "all"}, {3, 2, 1}},
      {"query in other case", {.State = "all", .Query = " LOGIN "}, {1}},
      {"query in the description", {.State = "all", .Query = "enter"}, {1}},
      {"percent is a character", {.State = "all", .Query = "100%"}, {1}},
      {"lone percent", {.State = "all", .Query = "%"}, {1}},
      {"underscore is a character", {.State = "all", .Query = "snake_case"}, {2}},
      {"lone underscore", {.State = "all", .Query = "_"}, {2}},
      {"no match", {.State = "all", .Query = "nothing like it"}, {}},
      {"label exact", {.State = "all", .Label = " bug "}, {2}},
      {"label in other case is another label", {.State = "all", .Label = "Bug"}, {}},
      {"assignee in capitals", {.State = "all", .Assignee = "CID"}, {2}},
      {"assignee nobody has", {.State = "all", .Assignee = "ann"}, {}},
  };
  for (const auto& c : kCases) EXPECT_THAT(Numbers(c.f), ElementsAreArray(c.want)) << c.name;
}

TEST_F(IssuesTest, StateChangesOnlyWhenItDiffers) {
  Issue is = MustIssue(repo_, bob_, "t");
  // States are neither trimmed nor lower-cased; only the exact words are taken.
  EXPECT_EQ(KeyOf(SetIssueState(s(), Ctx(), is.ID, "Closed")), "err.issueState");
  EXPECT_EQ(KeyOf(SetIssueState(s(), Ctx(), is.ID, " closed")), "err.issueState");
  // The value tells whether anything changed and is separate from success, so a repeated call
  // succeeds with false.
  auto first = SetIssueState(s(), Ctx(), is.ID, "closed");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // The times are set far back so that a second write would be seen; without this, two calls
  // within one second could leave the same text.
  Exec(
      "UPDATE issues SET updated_at = '2020-01-01T00:00:00Z', closed_at = "
      "'2020-01-01T00:00:00Z' WHERE id = ?",
      {is.ID});
  auto second = SetIssueState(s(), Ctx(), is.ID, "closed");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto read = IssueByID(s(), Ctx(), repo_, is.ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(base::FormatRFC3339(read->UpdatedAt), "2020-01-01T00:00:00Z");
  EXPECT_EQ(base::FormatRFC3339(read->ClosedAt), "2020-01-01T00:00:00Z");
  EXPECT_EQ(read->Status, "closed");

  auto reopened = SetIssueState(s(), Ctx(), is.ID, "open");
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(*reopened);
  read = IssueByID(s(), Ctx(), repo_, is.ID);
  ASSERT_TRUE(read);
  EXPECT_TRUE(base::IsZero(read->ClosedAt));
  // The zero time above does not show what the column holds, so it is read directly: reopening
  // stores an empty string.
  auto raw = s().QueryRow(Ctx(), "SELECT closed_at FROM issues WHERE id = ?", {is.ID});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Text(0), "");
}

TEST_F(IssuesTest, TextMetaAndSetsAreReplacedWhole) {
  Label a = MustLabel(repo_, "a");
  Label b = MustLabel(repo_, "b");
  Label foreign = MustLabel(other_, "c");
  Issue is = MustIssue(repo_, bob_, "t");

  // Creation drops repeated ids but this call does not, so callers must pass each id once, as the
  // refusal below shows.
  ASSERT_TRUE(SetIssueLabels(s(), Ctx(), repo_, is.ID, {a.ID, b.ID}));
  // A repeated id rolls the whole replacement back.
  EXPECT_FALSE(SetIssueLabels(s(), Ctx(), repo_, is.ID, {a.ID, a.ID}));
  EXPECT_EQ(StatusKey(SetIssueLabels(s(), Ctx(), repo_, is.ID, {foreign.ID})), "err.labelMissing");
  // Both labels are still there after two failed calls. For a.ID given twice, the removal of the
  // old set and the first insert must have been undone together.
  auto read = IssueByID(s(), Ctx(), repo_, is.ID);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->Labels.size(), 2u);
  // An empty set is a valid replacement and removes all labels.
  ASSERT_TRUE(SetIssueLabels(s(), Ctx(), repo_, is.ID, {}));
  ASSERT_TRUE(SetIssueAssignees(s(), Ctx(), repo_, is.ID, {cid_}));
  // One good id does not save the call: the set stays as it was, which the read below confirms.
  EXPECT_EQ(StatusKey(SetIssueAssignees(s(), Ctx(), repo_, is.ID, {cid_, 4242})), "err.assignee");
  read = IssueByID(s(), Ctx(), repo_, is.ID);
  ASSERT_TRUE(read);
  EXPECT_THAT(read->Labels, IsEmpty());
  EXPECT_THAT(read->Assignees, ElementsAre("cid"));

  auto ms = UpsertMilestone(s(), Ctx(), repo_, "v1", "");
  auto foreign_ms = UpsertMilestone(s(), Ctx(), other_, "v9", "");
  ASSERT_TRUE(ms && foreign_ms);
  // The milestone must belong to the issue's own repository; that it exists elsewhere is not
  // enough.
  EXPECT_EQ(StatusKey(SetIssueMeta(s(), Ctx(), repo_, is.ID, foreign_ms->ID, true, "")),
            "err.milestone");
  EXPECT_EQ(StatusKey(SetIssueMeta(s(), Ctx(), repo_, is.ID, ms->ID, true, "2027-02-30")),
            "err.issueDue");
  ASSERT_TRUE(SetIssueMeta(s(), Ctx(), repo_, is.ID, ms->ID, true, " 2027-02-28 "));
  read = IssueByID(s(), Ctx(), repo_, is.ID);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->Confidential);
  EXPECT_EQ(read->Milestone, "v1");
  EXPECT_EQ(read->DueOn, "2027-02-28");

  EXPECT_EQ(StatusKey(UpdateIssueText(s(), Ctx(), is.ID, " \t", "d")), "err.issueTitle");
  EXPECT_EQ(StatusKey(UpdateIssueText(s(), Ctx(), is.ID, "t", std::string(20001, 'd'))),
            "err.issueBody");
  // The title is trimmed, but the description is stored byte for byte with its blanks and line
  // break, unlike a group's description.
  ASSERT_TRUE(UpdateIssueText(s(), Ctx(), is.ID, "  new title ", "  kept as is\n"));
  read = IssueByID(s(), Ctx(), repo_, is.ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Title, "new title");
  EXPECT_EQ(read->Description, "  kept as is\n");
}

TEST_F(IssuesTest, DeletionTakesEverythingOfTheIssueAndNothingOfAnotherRepository) {
  Issue mine = MustIssue(repo_, bob_, "mine");
  Issue kept = MustIssue(repo_, bob_, "kept");
  Issue foreign = MustIssue(other_, bob_, "foreign");
  Issue foreign2 = MustIssue(other_, bob_, "foreign 2");
  Label l = MustLabel(repo_, "l");
  ASSERT_TRUE(SetIssueLabels(s(), Ctx(), repo_, mine.ID, {l.ID}));
  ASSERT_TRUE(SetIssueAssignees(s(), Ctx(), repo_, mine.ID, {cid_}));
  ASSERT_TRUE(AddIssueNote(s(), Ctx(), repo_, mine.ID, cid_, "note"));
  // A link takes two rows, one for each direction, so this pair and the foreign pair below make
  // the four counted later.
  ASSERT_TRUE(LinkIssues(s(), Ctx(), repo_, mine.ID, kept.ID));
  ASSERT_TRUE(AddIssueNote(s(), Ctx(), other_, foreign.ID, cid_, "note"));
  ASSERT_TRUE(LinkIssues(s(), Ctx(), other_, foreign.ID, foreign2.ID));

  // The issue exists but not in repo_. Its comment and links must survive, so ownership has to be
  // settled before any dependent row is removed.
  EXPECT_TRUE(DeleteIssue(s(), Ctx(), repo_, foreign.ID).error().Is(ErrNotFound));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_notes WHERE issue_id = ?", {foreign.ID}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_links"), 4);

  ASSERT_TRUE(DeleteIssue(s(), Ctx(), repo_, mine.ID));
  // The numbered parameter lets the query on links use the one bound id twice.
  for (const char* sql : {"SELECT COUNT(*) FROM issue_notes WHERE issue_id = ?1",
                          "SELECT COUNT(*) FROM issue_labels WHERE issue_id = ?1",
                          "SELECT COUNT(*) FROM issue_assignees WHERE issue_id = ?1",
                          "SELECT COUNT(*) FROM issue_links WHERE a = ?1 OR b = ?1",
                          "SELECT COUNT(*) FROM issues WHERE id = ?1"}) {
    EXPECT_EQ(Count(sql, {mine.ID}), 0) << sql;
  }
  // The two rows left are the foreign pair.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_links"), 2);
  auto related = RelatedIssues(s(), Ctx(), repo_, kept.ID);
  ASSERT_TRUE(related);
  EXPECT_THAT(*related, IsEmpty());
}

TEST_F(IssuesTest, LinksGoBothWaysOnce) {
  Issue five = MustIssue(repo_, bob_, "five");
  Issue seven = MustIssue(repo_, bob_, "seven");
  // Linking an issue to itself or to id 0 succeeds without writing, so callers need not filter
  // such input.
  ASSERT_TRUE(LinkIssues(s(), Ctx(), repo_, five.ID, five.ID));
  ASSERT_TRUE(LinkIssues(s(), Ctx(), repo_, 0, seven.ID));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_links"), 0);
  ASSERT_TRUE(LinkIssues(s(), Ctx(), repo_, five.ID, seven.ID));
  ASSERT_TRUE(LinkIssues(s(), Ctx(), repo_, seven.ID, five.ID));
  // Linking again from the other side adds nothing: two rows stay, not four.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_links"), 2);
  auto of_seven = RelatedIssues(s(), Ctx(), repo_, seven.ID);
  auto of_five = RelatedIssues(s(), Ctx(), repo_, five.ID);
  ASSERT_TRUE(of_seven && of_five);
  ASSERT_EQ(of_seven->size(), 1u);
  EXPECT_EQ((*of_seven)[0].Title, "five");
  ASSERT_EQ(of_five->size(), 1u);
  EXPECT_EQ((*of_five)[0].Title, "seven");
  // Another repository's links are not this repository's.
  auto elsewhere = RelatedIssues(s(), Ctx(), other_, seven.ID);
  // Asking through the wrong repository gives an empty list and not an error.
  ASSERT_TRUE(elsewhere);
  EXPECT_THAT(*elsewhere, IsEmpty());
}

TEST_F(IssuesTest, CommentsAreTrimmedLimitedAndKeptInTheirRepository) {
  Issue is = MustIssue(repo_, bob_, "t");
  // Set back so that the new time written by a comment can be told from the old one.
  Exec("UPDATE issues SET updated_at = '2020-01-01T00:00:00Z' WHERE id = ?", {is.ID});
  EXPECT_EQ(KeyOf(AddIssueNote(s(), Ctx(), repo_, is.ID, cid_, " \n ")), "err.issueNote");
  EXPECT_EQ(KeyOf(AddIssueNote(s(), Ctx(), repo_, is.ID, cid_, std::string(20001, 'x'))),
            "err.issueBody");
  auto first = AddIssueNote(s(), Ctx(), repo_, is.ID, cid_, "  first  ");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Body, "first");
  EXPECT_EQ(first->Author, "cid");
  EXPECT_EQ(first->IssueID, is.ID);
  ASSERT_TRUE(AddIssueNote(s(), Ctx(), repo_, is.ID, bob_, "second"));
  auto read = IssueByID(s(), Ctx(), repo_, is.ID);
  ASSERT_TRUE(read);
  EXPECT_NE(base::FormatRFC3339(read->UpdatedAt), "2020-01-01T00:00:00Z");

  auto notes = ListIssueNotes(s(), Ctx(), is.ID);
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_EQ((*notes)[0].Body, "first");
  EXPECT_EQ((*notes)[1].Author, "bob");

  // The comment exists, but reading or changing it through another repository answers as if it did
  // not.
  EXPECT_TRUE(IssueNoteByID(s(), Ctx(), other_, first->ID).error().Is(ErrNotFound));
  EXPECT_TRUE(UpdateIssueNoteBody(s(), Ctx(), other_, first->ID, "x").error().Is(ErrNotFound));
  EXPECT_EQ(StatusKey(UpdateIssueNoteBody(s(), Ctx(), repo_, first->ID, "  ")), "err.issueNote");
  // An edit refuses a blank text like a new comment does, yet stores the rest untrimmed, whereas
  // adding trims.
  ASSERT_TRUE(UpdateIssueNoteBody(s(), Ctx(), repo_, first->ID, " edited\n"));
  auto edited = IssueNoteByID(s(), Ctx(), repo_, first->ID);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Body, " edited\n");
  EXPECT_EQ(edited->CreatedAt, first->CreatedAt);
}

TEST_F(IssuesTest, AnIssueWithoutItsAuthorRowIsNotRead) {
  std::int64_t gone = AddUser("gone");
  Issue is = MustIssue(repo_, gone, "orphan");
  // Only the user row is removed, by raw SQL, so the issue row stays and points at nobody. Reading
  // needs the author, so the issue is skipped and not returned with an empty name.
  Exec("DELETE FROM users WHERE id = ?", {gone});
  EXPECT_TRUE(IssueByID(s(), Ctx(), repo_, is.ID).error().Is(ErrNotFound));
  // Triage switches the confidential rule off, so the missing author is the only reason left for
  // the empty list.
  auto list = ListIssues(s(), Ctx(), repo_, IssueFilter{.Triage = true});
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty());
}

// A swap writes only over the text it was made from: a text changed meanwhile, another
// repository's comment or a text the store refuses stays as it was.
TEST_F(IssuesTest, SwapsWriteOnlyOverTheTextTheyRead) {
  NewIssue in;
  in.Description = "- [ ] a";
  Issue is = MustIssue(repo_, ann_, "swap", in);
  EXPECT_EQ(SwapIssueDescription(s(), Ctx(), is.ID, "- [ ] a", "- [x] a"), true);
  // The stored text is now "- [x] a", so the expected text no longer matches. The answer is false
  // and not an error, and the caller has to read the text again before another try.
  EXPECT_EQ(SwapIssueDescription(s(), Ctx(), is.ID, "- [ ] a", "- [ ] a\n- [x] b"), false);
  // The expected text does match here; the limit on the new text refuses it all the same.
  EXPECT_EQ(KeyOf(SwapIssueDescription(s(), Ctx(), is.ID, "- [x] a", std::string(20001, 'x'))),
            "err.issueBody");
  EXPECT_EQ(IssueByID(s(), Ctx(), repo_, is.ID)->Description, "- [x] a");

  auto note = AddIssueNote(s(), Ctx(), repo_, is.ID, cid_, "- [ ] n");
  ASSERT_TRUE(note);
  // A wrong repository gives false here, where an ordinary update reports ErrNotFound.
  EXPECT_EQ(SwapIssueNoteBody(s(), Ctx(), other_, note->ID, "- [ ] n", "- [x] n"), false);
  EXPECT_EQ(SwapIssueNoteBody(s(), Ctx(), repo_, note->ID, "- [ ] x", "- [x] n"), false);
  EXPECT_EQ(KeyOf(SwapIssueNoteBody(s(), Ctx(), repo_, note->ID, "- [ ] n", " ")), "err.issueNote");
  // This succeeds against the original text, which shows that the three attempts before it changed
  // nothing.
  EXPECT_EQ(SwapIssueNoteBody(s(), Ctx(), repo_, note->ID, "- [ ] n", "- [x] n"), true);
  EXPECT_EQ(IssueNoteByID(s(), Ctx(), repo_, note->ID)->Body, "- [x] n");

  ASSERT_TRUE(AddIssueNote(s(), Ctx(), repo_, is.ID, bob_, "second"));
  Issue quiet = MustIssue(repo_, ann_, "quiet");
  auto counts = IssueNoteCounts(s(), Ctx(), repo_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->size(), 1u);
  EXPECT_EQ(counts->at(is.ID), 2);
  // Issues without comments have no entry in the map, so a caller must read a missing id as zero;
  // at() would throw for it.
  EXPECT_EQ(counts->count(quiet.ID), 0u);
}

}  // namespace
}  // namespace wendrix::store
