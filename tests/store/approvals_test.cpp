// Approval rules: a count outside 1..100 is refused and nothing stored, a group's configured
// rules lock its repositories' own, and maintainers are counted once each.
#include "store/approvals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repofixture.h"

namespace wendrix::store {
namespace {

using testing::Ctx;

std::string Describe(const ApprovalPolicy& p) {
  return std::string(p.Configured ? "configured" : "unset") +
         (p.MaintainerRequired ? " required" : " free") + " " + std::to_string(p.RequiredCount) +
         (p.DevelopersApprove ? " developers" : " maintainers");
}

class ApprovalsTest : public testing::RepoStoreTest {
 protected:
  void SetUp() override {
    RepoStoreTest::SetUp();
    ann_ = AddUser("ann");
    bob_ = AddUser("bob");
  }
  std::int64_t ann_ = 0, bob_ = 0;
};

TEST_F(ApprovalsTest, CountsOutsideTheRangeAreRefusedAndSavesAlwaysConfigure) {
  EXPECT_EQ(Describe(*GetApproval(s(), Ctx(), ScopeKind::kRepo, 1)), "unset free 1 maintainers");
  struct Case {
    std::string_view name;
    ApprovalPolicy saved;
    std::string want;
  };
  const Case kCases[] = {
      {"count 1", {true, false, 1, true}, "configured free 1 developers"},
      {"count 100", {true, true, 100, false}, "configured required 100 maintainers"},
      {"count 3 stays", {true, true, 3, true}, "configured required 3 developers"},
      {"saving unconfigured still configures",
       {false, false, 2, false},
       "configured free 2 maintainers"},
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(SaveApproval(s(), Ctx(), ScopeKind::kRepo, 1, c.saved)) << c.name;
    EXPECT_EQ(Describe(*GetApproval(s(), Ctx(), ScopeKind::kRepo, 1)), c.want) << c.name;
  }
  // A count the rules cannot hold is refused with the range, never stored as another one.
  for (int count : {0, -7, 101, 250}) {
    auto saved = SaveApproval(s(), Ctx(), ScopeKind::kRepo, 1, {true, true, count, true});
    ASSERT_FALSE(saved) << count;
    ASSERT_NE(saved.error().AsLocalised(), nullptr) << count;
    EXPECT_EQ(saved.error().AsLocalised()->key, "appr.countRange") << count;
    EXPECT_EQ(Describe(*GetApproval(s(), Ctx(), ScopeKind::kRepo, 1)),
              "configured free 2 maintainers")
        << count;
  }
  // The same id as a group is another scope.
  EXPECT_EQ(Describe(*GetApproval(s(), Ctx(), ScopeKind::kGroup, 1)), "unset free 1 maintainers");
  // Counts written by other means read as at least 1.
  Exec("UPDATE approval_rules SET required_count = -3");
  EXPECT_EQ(GetApproval(s(), Ctx(), ScopeKind::kRepo, 1)->RequiredCount, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM approval_rules"), 1);
}

TEST_F(ApprovalsTest, AGroupsConfiguredRulesLockItsRepositories) {
  Group g = MustGroup(ann_, "team");
  Group quiet = MustGroup(ann_, "quiet");
  Repo inTeam = MustRepo(RepoOwner::kGroup, g.ID, "app");
  Repo inQuiet = MustRepo(RepoOwner::kGroup, quiet.ID, "lib");
  Repo personal = MustRepo(RepoOwner::kUser, ann_, "notes");
  Repo bare = MustRepo(RepoOwner::kGroup, quiet.ID, "bare");
  ApprovalPolicy own{true, true, 2, false};
  for (const Repo& r : {inTeam, inQuiet, personal}) {
    ASSERT_TRUE(SaveApproval(s(), Ctx(), ScopeKind::kRepo, r.ID, own));
  }
  ASSERT_TRUE(SaveApproval(s(), Ctx(), ScopeKind::kGroup, g.ID, {false, true, 5, true}));
  // A personal repository's owner id that equals the group's id must not pick up its rules.
  ASSERT_EQ(personal.OwnerID, g.ID);

  struct Case {
    std::string_view name;
    Repo repo;
    std::string want, locked_by;
  };
  const Case kCases[] = {
      {"group with configured rules", inTeam, "configured required 5 developers", "team"},
      {"group that never saved rules", inQuiet, "configured required 2 maintainers", ""},
      {"personal repository", personal, "configured required 2 maintainers", ""},
      {"no rules anywhere", bare, "unset free 1 maintainers", ""},
  };
  for (const Case& c : kCases) {
    auto applied = EffectiveApproval(s(), Ctx(), c.repo);
    ASSERT_TRUE(applied) << c.name << ": " << applied.error().Text();
    EXPECT_EQ(Describe(applied->Policy), c.want) << c.name;
    EXPECT_EQ(applied->LockedBy, c.locked_by) << c.name;
  }

  // A repository whose group row is gone cannot tell whose rules apply.
  Repo orphan = inTeam;
  orphan.OwnerID = 999;
  Exec("INSERT INTO approval_rules (scope_kind, scope_id, configured) VALUES ('group', 999, 1)");
  EXPECT_TRUE(EffectiveApproval(s(), Ctx(), orphan).error().Is(ErrNotFound));
}

TEST_F(ApprovalsTest, MaintainersAreCountedOnceEach) {
  for (const char* name : {"cat", "dan", "eve"}) AddUser(name);
  Repo personal = MustRepo(RepoOwner::kUser, ann_, "notes");
  EXPECT_EQ(*ProjectMaintainerCount(s(), Ctx(), personal), 1);
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, personal.ID, "ann", "maintainer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, personal.ID, "newcomer", "maintainer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, personal.ID, "dan", "developer"));
  EXPECT_EQ(*ProjectMaintainerCount(s(), Ctx(), personal), 1);
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, personal.ID, "bob", "maintainer"));
  EXPECT_EQ(*ProjectMaintainerCount(s(), Ctx(), personal), 2);

  // A group owned by ann (also its maintainer member), one other maintainer, two developers.
  Group g = MustGroup(ann_, "team");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "bob", "maintainer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "cat", "developer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "dan", "developer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "ghost", "maintainer"));
  EXPECT_EQ(*GroupMaintainerCount(s(), Ctx(), g.ID), 2);

  // A group repository: the group's maintainers and its own, each once; developers never,
  // whatever the rules say about their approvals.
  Repo app = MustRepo(RepoOwner::kGroup, g.ID, "app");
  ASSERT_TRUE(SaveApproval(s(), Ctx(), ScopeKind::kGroup, g.ID, {true, true, 3, true}));
  EXPECT_EQ(*ProjectMaintainerCount(s(), Ctx(), app), 2);
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, app.ID, "eve", "maintainer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, app.ID, "cat", "developer"));
  EXPECT_EQ(*ProjectMaintainerCount(s(), Ctx(), app), 3);

  auto missing = GroupMaintainerCount(s(), Ctx(), 999);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

}  // namespace
}  // namespace wendrix::store
