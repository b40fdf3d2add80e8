// The issue helpers: paths, the confidential rule, assignable users and name resolution.
#include "issueops/helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace wendrix::issueops {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using testing::Failure;

TEST(IssuePath, OwnerNameAndNumber) {
  store::Repo repo;
  repo.OwnerPath = "alice";
  repo.Name = "app";
  EXPECT_EQ(issuePath(7, repo), "/alice/app/-/issues/7");
}

TEST(IssueVisible, Cases) {
  store::Issue open_issue;
  open_issue.AuthorID = 5;
  store::Issue secret = open_issue;
  secret.Confidential = true;
  // An id of 0 means no author here, and 0 is also the id of an anonymous viewer. Comparing the
  // two ids alone would show this issue to everyone who isn't signed in.
  store::Issue no_author = secret;
  no_author.AuthorID = 0;
  struct Case {
    std::string_view name;
    // A reference, so the issues above must live as long as the table.
    const store::Issue& issue;
    std::string_view role;
    std::int64_t viewer;
    bool want;
  };
  // In these cases a confidential issue is open to its author, even without a role, and to a
  // reporter or maintainer. Role names match exactly, so "Reporter" gives no access.
  const Case kCases[] = {
      {"public issue, anonymous", open_issue, "", 0, true},
      {"confidential, anonymous", secret, "", 0, false},
      {"confidential without author, anonymous", no_author, "", 0, false},
      {"confidential, readonly stranger", secret, "readonly", 6, false},
      {"confidential, readonly author", secret, "readonly", 5, true},
      {"confidential, author without role", secret, "", 5, true},
      {"confidential, reporter", secret, "reporter", 6, true},
      {"confidential, maintainer", secret, "maintainer", 6, true},
      {"confidential, role in other case", secret, "Reporter", 6, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(issueVisible(c.issue, access::Role(c.role), c.viewer), c.want) << c.name;
  }
}

class HelpersTest : public testing::IssueOpsTest {};

// Writes each member as name:role in list order, so one comparison covers names, roles and
// sorting.
std::vector<std::string> Describe(const std::vector<store::Member>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.Username + ":" + m.Role.Value());
  return out;
}

TEST_F(HelpersTest, CandidatesOfAPersonalRepositoryIncludeItsOwner) {
  // No user has this name, so the membership waits for one and gives no candidate. ann is on the
  // list as owner, with the role maintainer.
  Member(store::ScopeKind::kRepo, repo_.ID, "nobody-yet", "developer");  // Pending.
  EXPECT_THAT(Describe(issueCandidates(s(), Ctx(), repo_)),
              ElementsAre("alice:reporter", "ann:maintainer", "bob:readonly"));
}

TEST_F(HelpersTest, CandidatesOfAGroupRepositoryJoinRepositoryAndGroupMembers) {
  std::int64_t cid = AddUser("cid");
  std::int64_t dan = AddUser("dan");
  // cid gets no Member call in this test; the maintainer entry expected below comes from the group
  // being made for that user.
  store::Group g = MustGroup(cid, "team");
  store::Repo repo = MustRepo(store::RepoOwner::kGroup, g.ID, "tool");
  Member(store::ScopeKind::kRepo, repo.ID, "dan", "developer");
  // bob has two rows, maintainer in the repository and reporter in the group. The expected
  // bob:reporter shows that the group's row wins even when its role is the lower one.
  Member(store::ScopeKind::kRepo, repo.ID, "bob", "maintainer");
  Member(store::ScopeKind::kGroup, g.ID, "bob", "reporter");
  Member(store::ScopeKind::kGroup, g.ID, "ghost", "reporter");  // Pending.
  (void)dan;
  // Each user once, the group's row replacing the repository's, sorted by name.
  EXPECT_THAT(Describe(issueCandidates(s(), Ctx(), repo)),
              ElementsAre("bob:reporter", "cid:maintainer", "dan:developer"));
}

TEST_F(HelpersTest, LabelsResolveOnceEachAndNameTheFirstFailure) {
  std::int64_t urgent = Label("urgent");
  std::int64_t ui = Label("ui");
  // The same store holds this label, but in another repository, so looking it up in repo_ must
  // fail.
  Label("elsewhere", MustRepo(store::RepoOwner::kUser, ann_, "shed").ID);
  // Names are trimmed, empty ones skipped and repeats dropped after trimming: " ui" and "ui " are
  // one label, which leaves ui and urgent in that order.
  auto ids = resolveLabels(s(), Ctx(), repo_.ID, {" ui", "urgent", "", "ui "});
  ASSERT_TRUE(ids);
  EXPECT_THAT(*ids, ElementsAre(ui, urgent));
  // The first name that fails decides the error. ghost stands before a/b here, so it is reported;
  // in the next check a/b comes first and gives err.labelName.
  EXPECT_EQ(Failure(resolveLabels(s(), Ctx(), repo_.ID, {"urgent", "ghost", "a/b"})),
            "err.labelMissing(ghost)");
  EXPECT_EQ(Failure(resolveLabels(s(), Ctx(), repo_.ID, {"a/b", "ghost"})), "err.labelName");
  EXPECT_EQ(Failure(resolveLabels(s(), Ctx(), repo_.ID, {"Urgent"})), "err.labelMissing(Urgent)");
  EXPECT_EQ(Failure(resolveLabels(s(), Ctx(), repo_.ID, {"elsewhere"})),
            "err.labelMissing(elsewhere)");
}

TEST_F(HelpersTest, AssigneesResolveWhateverTheirCaseOrSigil) {
  auto ids = resolveAssignees(s(), Ctx(), {"@Alice", " alice ", "ALICE", "@ bob", ""}, repo_);
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_THAT(*ids, ElementsAre(alice_, bob_));
  // The @ is taken off only at the very start of the text. Here a blank comes before it, so it
  // stays: trimming and lower-casing give @alice, which matches no candidate. In "@ bob" above,
  // the @ goes first and the blank after it.
  EXPECT_EQ(Failure(resolveAssignees(s(), Ctx(), {" @Alice"}, repo_)), "err.assignee(@alice)");
  EXPECT_EQ(Failure(resolveAssignees(s(), Ctx(), {"alice", "Stranger"}, repo_)),
            "err.assignee(stranger)");
  // A user who exists but has no place in the repository is no candidate.
  AddUser("outsider");
  EXPECT_EQ(Failure(resolveAssignees(s(), Ctx(), {"outsider"}, repo_)), "err.assignee(outsider)");
}

TEST_F(HelpersTest, MilestonesResolveByExactTitle) {
  std::int64_t v1 = Milestone("Release 1");
  // A blank title means no milestone and gives 0 as a success. The fallback of -1 keeps a failure
  // from looking like that 0.
  EXPECT_EQ(resolveMilestone(s(), Ctx(), repo_.ID, "  ").value_or(-1), 0);
  EXPECT_EQ(resolveMilestone(s(), Ctx(), repo_.ID, " Release 1 ").value_or(-1), v1);
  // The title is trimmed but its case counts, so "release 1" doesn't find "Release 1".
  EXPECT_EQ(Failure(resolveMilestone(s(), Ctx(), repo_.ID, "release 1")), "err.milestone");
}

}  // namespace
}  // namespace wendrix::issueops
