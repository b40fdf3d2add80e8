// Members, pending members and the effective role.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "repofixture.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::IsEmpty;
using testing::KeyOf;

class MembersTest : public testing::RepoStoreTest {};

TEST_F(MembersTest, EffectiveRoleMatrix) {
  std::int64_t owner = AddUser("owner"), lead = AddUser("lead"), dev = AddUser("dev"),
               rep = AddUser("rep"), late = AddUser("late"), guest = AddUser("guest"),
               outsider = AddUser("outsider"), boss = AddUser("boss");
  Repo personal = MustRepo(RepoOwner::kUser, owner, "personal", "public");
  Group g = MustGroup(boss, "team", "reporter");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "lead", "maintainer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "dev", "developer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "rep", "reporter"));
  Repo grp = MustRepo(RepoOwner::kGroup, g.ID, "tool");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "late", "developer"));

  // Rows that try to lower an owner and a group maintainer, and that move members either way.
  // The owner's own row can no longer be set; one from before still changes nothing.
  Exec("INSERT INTO repo_members (repo_id, user_id, role) VALUES (?, ?, 'readonly')",
       {personal.ID, owner});
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, personal.ID, "guest", "reporter"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, grp.ID, "lead", "readonly"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, grp.ID, "dev", "readonly"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, grp.ID, "guest", "developer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, grp.ID, "nobody-yet", "maintainer"));
  // A later change of a group role does not touch the row written at creation.
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "rep", "developer"));

  struct Case {
    const char* name;
    std::int64_t user;
    std::int64_t repo;
    std::string want;
  };
  const Case kCases[] = {
      {"anonymous", 0, personal.ID, ""},
      {"anonymous on a missing repository", 0, 999, ""},
      {"owner with a readonly row", owner, personal.ID, "maintainer"},
      {"member of a personal repository", guest, personal.ID, "reporter"},
      {"stranger on a public repository", outsider, personal.ID, ""},
      {"group owner without a repository row change", boss, grp.ID, "maintainer"},
      {"group maintainer with a readonly row", lead, grp.ID, "maintainer"},
      {"group developer with a readonly row", dev, grp.ID, "readonly"},
      {"group member given the default role reporter", rep, grp.ID, "reporter"},
      {"group member who joined later", late, grp.ID, "developer"},
      {"outsider with a repository row", guest, grp.ID, "developer"},
      {"outsider", outsider, grp.ID, ""},
      {"owner of another repository", owner, grp.ID, ""},
  };
  for (const Case& c : kCases) {
    auto role = EffectiveRole(s(), Ctx(), c.user, c.repo);
    ASSERT_TRUE(role) << c.name << ": " << role.error().Text();
    EXPECT_EQ(role->Value(), c.want) << c.name;
  }

  // Anonymous needs no database at all.
  ASSERT_TRUE(s().Close());
  EXPECT_EQ(EffectiveRole(s(), Ctx(), 0, grp.ID)->Value(), "");
  EXPECT_FALSE(EffectiveRole(s(), Ctx(), dev, grp.ID));
}

// The one query of maintained repositories agrees with the role lookup of every repository
// each user may see, for each way of being a maintainer and each way of falling short.
TEST_F(MembersTest, MaintainedReposAreTheVisibleOnesWithTheMaintainerRole) {
  std::int64_t owner = AddUser("owner"), lead = AddUser("lead"), dev = AddUser("dev"),
               guest = AddUser("guest"), boss = AddUser("boss"), outsider = AddUser("outsider");
  Repo personal = MustRepo(RepoOwner::kUser, owner, "personal");
  Repo open = MustRepo(RepoOwner::kUser, owner, "open", "public");
  Group g = MustGroup(boss, "team", "reporter");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "lead", "maintainer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "dev", "developer"));
  Repo tool = MustRepo(RepoOwner::kGroup, g.ID, "tool");
  Repo site = MustRepo(RepoOwner::kGroup, g.ID, "site", "public");
  // A row that lowers a group maintainer changes nothing; rows that raise to maintainer do.
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, tool.ID, "lead", "readonly"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, site.ID, "dev", "maintainer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, personal.ID, "guest", "maintainer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, open.ID, "outsider", "developer"));
  // The group's owner without member rows (of the group, or those its repositories got at
  // creation) still maintains its repositories.
  Exec("DELETE FROM group_members WHERE user_id = ?", {boss});
  Exec("DELETE FROM repo_members WHERE user_id = ?", {boss});
  // A repository whose group is gone has no role for anyone.
  Repo lost = MustRepo(RepoOwner::kGroup, g.ID, "lost", "public");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, lost.ID, "guest", "maintainer"));
  Exec("UPDATE repos SET owner_id = 777 WHERE id = ?", {lost.ID});

  auto names = [&](std::int64_t user) {
    std::vector<std::string> out;
    auto repos = ListMaintainedRepos(s(), Ctx(), user);
    EXPECT_TRUE(repos) << repos.error().Text();
    for (const Repo& r : repos.value_or(std::vector<Repo>{})) out.push_back(r.Name);
    return out;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(names(owner), ElementsAre("open", "personal"));
  EXPECT_THAT(names(lead), ElementsAre("site", "tool"));
  EXPECT_THAT(names(dev), ElementsAre("site"));
  EXPECT_THAT(names(guest), ElementsAre("personal"));
  EXPECT_THAT(names(outsider), IsEmpty());
  EXPECT_THAT(names(0), IsEmpty());
  // The group's owner sees the public one only: the private one is not in its list.
  EXPECT_THAT(names(boss), ElementsAre("site"));

  // The same as asking each visible repository's role.
  for (std::int64_t user : {owner, lead, dev, guest, boss, outsider}) {
    std::vector<std::string> want;
    auto ids = ListRepoIDs(s(), Ctx(), user);
    ASSERT_TRUE(ids);
    for (std::int64_t id : *ids) {
      auto role = EffectiveRole(s(), Ctx(), user, id);
      if (!role || role->Rank() < 4) continue;
      want.push_back(RepoByID(s(), Ctx(), id)->Name);
    }
    EXPECT_EQ(names(user), want) << user;
  }
}

TEST_F(MembersTest, MissingUserOrRepositoryIsAnErrorNotNoRole) {
  std::int64_t ann = AddUser("ann");
  Repo r = MustRepo(RepoOwner::kUser, ann, "garden");
  Group g = MustGroup(ann, "team");
  // A user whose row is gone, even one who had a role, and an id that never had a user.
  std::int64_t gone = AddUser("gone");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, r.ID, "gone", "developer"));
  Exec("DELETE FROM users WHERE id = ?", {gone});
  EXPECT_TRUE(EffectiveRole(s(), Ctx(), gone, r.ID).error().Is(ErrNotFound));
  EXPECT_TRUE(EffectiveRole(s(), Ctx(), 999, r.ID).error().Is(ErrNotFound));
  EXPECT_TRUE(EffectiveRole(s(), Ctx(), ann, 999).error().Is(ErrNotFound));
  EXPECT_TRUE(GroupRole(s(), Ctx(), 999, ann).error().Is(ErrNotFound));
  EXPECT_EQ(GroupRole(s(), Ctx(), g.ID, 0)->Value(), "");
  // A group repository whose group is gone.
  Repo gr = MustRepo(RepoOwner::kGroup, g.ID, "tool");
  Exec("UPDATE repos SET owner_id = 777 WHERE id = ?", {gr.ID});
  EXPECT_TRUE(EffectiveRole(s(), Ctx(), ann, gr.ID).error().Is(ErrNotFound));
}

TEST_F(MembersTest, SetMemberNormalisesAndKeepsPendingGrants) {
  std::int64_t ann = AddUser("ann");
  Repo r = MustRepo(RepoOwner::kUser, ann, "garden");
  AddUser("bob");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, r.ID, "  BoB ", "developer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, r.ID, " Zed ", "reporter"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, r.ID, "amy", "readonly"));
  ASSERT_TRUE(
      SetMember(s(), Ctx(), ScopeKind::kRepo, r.ID, "zed", "maintainer"));  // Changes the row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_members"), 2);

  auto members = ListMembers(s(), Ctx(), ScopeKind::kRepo, r.ID);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].Username, "bob");
  EXPECT_EQ((*members)[0].Role.Value(), "developer");
  EXPECT_FALSE((*members)[0].Pending);
  EXPECT_NE((*members)[0].UserID, 0);
  EXPECT_EQ((*members)[1].Username, "amy");
  EXPECT_TRUE((*members)[1].Pending);
  EXPECT_EQ((*members)[1].UserID, 0);
  EXPECT_EQ((*members)[2].Username, "zed");
  EXPECT_EQ((*members)[2].Role.Value(), "maintainer");
  EXPECT_TRUE((*members)[2].Pending);

  // A pending grant gives no role.
  std::int64_t zed = AddUser("zed");
  EXPECT_EQ(EffectiveRole(s(), Ctx(), zed, r.ID)->Value(), "");
}

TEST_F(MembersTest, SetMemberRefusals) {
  std::int64_t ann = AddUser("ann");
  AddUser("bob");
  Group g = MustGroup(ann, "team");
  struct Case {
    const char* name;
    std::string user, role, key;
  };
  const Case kCases[] = {
      {"empty role", "bob", "", "err.roleMissing"},
      {"unknown role", "bob", "admin", "err.roleUnknown"},
      {"user name against the rule", "b b", "developer", "err.userName"},
      {"lowering the owner", " ANN ", "developer", "err.ownerRole"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(KeyOf(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, c.user, c.role)), c.key)
        << c.name;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_members"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_members"), 0);
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "ann", "maintainer"));
  // The owner of a personal repository stays its maintainer the same way; a group's
  // repository has no such owner.
  Repo garden = MustRepo(RepoOwner::kUser, ann, "garden");
  for (const char* role : {"readonly", "reporter", "developer"}) {
    EXPECT_EQ(KeyOf(SetMember(s(), Ctx(), ScopeKind::kRepo, garden.ID, " Ann ", role)),
              "err.repoOwnerRole")
        << role;
  }
  EXPECT_EQ(KeyOf(RemoveMember(s(), Ctx(), ScopeKind::kRepo, garden.ID, "ann")),
            "err.repoOwnerRole");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM repo_members WHERE repo_id = ?", {garden.ID}), 0);
  Repo tool = MustRepo(RepoOwner::kGroup, g.ID, "tool");
  EXPECT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, tool.ID, "ann", "readonly"));
  // A scope that does not exist fails on the reference.
  EXPECT_FALSE(SetMember(s(), Ctx(), ScopeKind::kRepo, 999, "bob", "developer"));
  EXPECT_TRUE(
      SetMember(s(), Ctx(), ScopeKind::kGroup, 999, "bob", "developer").error().Is(ErrNotFound));
}

TEST_F(MembersTest, RemoveMember) {
  std::int64_t ann = AddUser("ann"), bob = AddUser("bob");
  Group g = MustGroup(ann, "team");
  Repo r = MustRepo(RepoOwner::kGroup, g.ID, "tool");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "bob", "developer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, r.ID, "bob", "developer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "newbie", "reporter"));

  EXPECT_EQ(KeyOf(RemoveMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "Ann")), "err.ownerRole");
  ASSERT_TRUE(RemoveMember(s(), Ctx(), ScopeKind::kGroup, g.ID, " NEWBIE "));  // Only pending.
  ASSERT_TRUE(
      RemoveMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "stranger"));  // Unknown: no change.
  ASSERT_TRUE(RemoveMember(s(), Ctx(), ScopeKind::kRepo, r.ID, "bob"));
  EXPECT_EQ(EffectiveRole(s(), Ctx(), bob, r.ID)->Value(), "developer");  // From the group.
  ASSERT_TRUE(RemoveMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "bob"));
  ASSERT_TRUE(RemoveMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "bob"));  // No row: no error.
  EXPECT_EQ(EffectiveRole(s(), Ctx(), bob, r.ID)->Value(), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_members"), 0);
  auto members = *ListMembers(s(), Ctx(), ScopeKind::kGroup, g.ID);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].Username, "ann");
  EXPECT_THAT(*ListMembers(s(), Ctx(), ScopeKind::kRepo, 999), IsEmpty());
}

// The rows a group's default roles write on its new repositories are the group's: they go
// when the member leaves and come down with the member's group role. Rows set by hand on a
// repository are the member's own and stay.
TEST_F(MembersTest, RolesTheGroupGaveFollowTheMembership) {
  std::int64_t boss = AddUser("boss"), lead = AddUser("lead"), dev = AddUser("dev"),
               dan = AddUser("dan"), eve = AddUser("eve"), fay = AddUser("fay"),
               hal = AddUser("hal");
  Group g = MustGroup(boss, "team", "developer");
  Group other = MustGroup(boss, "other", "reporter");
  for (const char* name : {"lead", "dev", "dan", "eve", "fay"}) {
    ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, name,
                          std::string(name) == "lead" ? "maintainer" : "developer"));
  }
  for (const char* name : {"dev", "hal"})
    ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, other.ID, name, "developer"));
  Repo tool = MustRepo(RepoOwner::kGroup, g.ID, "tool");
  Repo site = MustRepo(RepoOwner::kGroup, g.ID, "site");
  Repo docs = MustRepo(RepoOwner::kGroup, g.ID, "docs");
  Repo elsewhere = MustRepo(RepoOwner::kGroup, other.ID, "elsewhere");
  Repo own = MustRepo(RepoOwner::kUser, boss, "own");
  // Set by hand: dev to another role on site, to the same role on docs; dev on boss's own.
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, site.ID, "dev", "maintainer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, docs.ID, "dev", "developer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, own.ID, "dev", "developer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, site.ID, "lead", "maintainer"));

  // Leaving: the one granted row goes and is counted; the rows set by hand and the other
  // group's stay.
  auto gone = RemoveMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "dev");
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(*gone, 1);
  // Lowering a group maintainer to reporter brings the granted rows down with it; raising a
  // member, or lowering one whose granted rows are below the new role, changes no row.
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "lead", "reporter"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "dan", "maintainer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "dan", "readonly"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "eve", "developer"));
  // Raised again after a lowering, granted rows come back up, no higher than what the group's
  // default roles give for the new role.
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "fay", "readonly"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "fay", "developer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, other.ID, "hal", "readonly"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, other.ID, "hal", "developer"));
  // Leaving with nothing granted left is no error and counts nothing.
  Exec("DELETE FROM repo_members WHERE user_id = ?", {eve});
  auto none = RemoveMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "eve");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  struct Case {
    const char* name;
    std::int64_t user;
    std::int64_t repo;
    std::string want;
  };
  const Case kCases[] = {
      {"granted row of a member who left", dev, tool.ID, ""},
      {"row set by hand to another role", dev, site.ID, "maintainer"},
      {"row set by hand to the granted role", dev, docs.ID, "developer"},
      {"row on a personal repository", dev, own.ID, "developer"},
      {"row the other group gave", dev, elsewhere.ID, "reporter"},
      {"granted row of a lowered maintainer", lead, tool.ID, "reporter"},
      {"row set by hand for a lowered maintainer", lead, site.ID, "maintainer"},
      {"granted row of a member raised and lowered again", dan, tool.ID, "readonly"},
      {"granted row of a member who left after losing it", eve, tool.ID, ""},
      {"granted row of a member lowered and raised again", fay, tool.ID, "developer"},
      {"the same, up to the group's default role", hal, elsewhere.ID, "reporter"},
      {"the group's owner", boss, tool.ID, "maintainer"},
  };
  for (const Case& c : kCases) {
    auto role = EffectiveRole(s(), Ctx(), c.user, c.repo);
    ASSERT_TRUE(role) << c.name << ": " << role.error().Text();
    EXPECT_EQ(role->Value(), c.want) << c.name;
  }
  // A lowered row is still the group's: leaving later takes it.
  auto later = RemoveMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "lead");
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 2);
  EXPECT_EQ(EffectiveRole(s(), Ctx(), lead, site.ID)->Value(), "maintainer");
}

// The row a group gives a member on its repositories is the lower of the group's default role
// and the member's own group role (maintainers: maintainer): on a repository created before
// the changes and on one created after them alike. A row set by hand stays the member's own.
TEST_F(MembersTest, TheGroupGivesNoMoreThanTheMembersGroupRole) {
  struct Case {
    const char* name;
    // The group's default role when it is made, then (when a second is given) after the
    // member's role changes.
    const char* defaults;
    // The member's group role when joining, before the first repository is made, then each
    // later one.
    const char* roles;
    const char* hand;    // Set by hand on the first repository, or empty.
    const char* before;  // The member's role on the repository made first.
    const char* after;   // The member's role on one made after every change.
  };
  const Case kCases[] = {
      {"added as readonly", "developer", "readonly", "", "readonly", "readonly"},
      {"added as reporter", "developer", "reporter", "", "reporter", "reporter"},
      {"a developer under a reporter default", "reporter", "developer", "", "reporter", "reporter"},
      {"a maintainer", "readonly", "maintainer", "", "maintainer", "maintainer"},
      {"lowered to readonly", "developer", "developer readonly", "", "readonly", "readonly"},
      {"lowered and raised again", "developer", "developer readonly developer", "", "developer",
       "developer"},
      {"lowered and raised above the default", "reporter", "maintainer readonly developer", "",
       "reporter", "reporter"},
      {"a maintainer lowered to developer", "reporter", "maintainer developer", "", "reporter",
       "reporter"},
      {"raised to maintainer", "developer", "readonly maintainer", "", "maintainer", "maintainer"},
      {"the default raised above the member", "readonly developer", "reporter", "", "reporter",
       "reporter"},
      {"the default lowered below the member", "developer readonly", "developer", "", "readonly",
       "readonly"},
      {"the default raised to maintainer", "reporter maintainer", "developer", "", "developer",
       "developer"},
      {"a row set by hand", "developer readonly", "developer readonly", "developer", "developer",
       "readonly"},
  };
  const std::int64_t boss = AddUser("boss");
  int n = 0;
  for (const Case& c : kCases) {
    const std::string suffix = std::to_string(++n);
    const std::string member = "member" + suffix;
    const std::int64_t user = AddUser(member);
    const std::vector<std::string> defaults = base::Split(c.defaults, " ");
    const std::vector<std::string> roles = base::Split(c.roles, " ");
    Group g = MustGroup(boss, "team" + suffix, defaults.front());
    ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, member, roles.front())) << c.name;
    Repo before = MustRepo(RepoOwner::kGroup, g.ID, "before");
    if (*c.hand) {
      ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, before.ID, member, c.hand)) << c.name;
    }
    for (std::size_t i = 1; i < roles.size(); ++i) {
      ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, member, roles[i])) << c.name;
    }
    if (defaults.size() > 1) {
      ASSERT_TRUE(UpdateGroup(s(), Ctx(), g.ID, "", "private", defaults[1])) << c.name;
    }
    Repo after = MustRepo(RepoOwner::kGroup, g.ID, "after");
    EXPECT_EQ(EffectiveRole(s(), Ctx(), user, before.ID)->Value(), c.before) << c.name;
    EXPECT_EQ(EffectiveRole(s(), Ctx(), user, after.ID)->Value(), c.after) << c.name;
    // The owner keeps "maintainer" whatever the default role.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM repo_members WHERE user_id = ? AND role = 'maintainer' "
                    "AND repo_id IN (?, ?)",
                    {boss, before.ID, after.ID}),
              2)
        << c.name;
  }
}

// Rows that the group's default roles gave above a member's group role before the rule held
// come down when the store opens; a row set by hand stays.
TEST_F(MembersTest, RowsTheGroupGaveTooHighComeDownAtOpen) {
  const std::int64_t boss = AddUser("boss"), reo = AddUser("reo"), hand = AddUser("hand");
  Group g = MustGroup(boss, "team", "developer");
  for (const char* name : {"reo", "hand"})
    ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, name, "readonly"));
  Repo tool = MustRepo(RepoOwner::kGroup, g.ID, "tool");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, tool.ID, "hand", "developer"));
  // As the default roles wrote it for every member that was no maintainer.
  Exec("UPDATE repo_members SET role = 'developer' WHERE user_id = ?", {reo});
  auto reopened = testing::MustOpen(dbPath());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(EffectiveRole(*reopened, Ctx(), reo, tool.ID)->Value(), "readonly");
  EXPECT_EQ(EffectiveRole(*reopened, Ctx(), hand, tool.ID)->Value(), "developer");
  EXPECT_EQ(EffectiveRole(*reopened, Ctx(), boss, tool.ID)->Value(), "maintainer");
}

// A claimed pending grant is a row set by hand.
TEST_F(MembersTest, ClaimedGrantsAreTheMembersOwn) {
  std::int64_t boss = AddUser("boss");
  Group g = MustGroup(boss, "team", "developer");
  Repo tool = MustRepo(RepoOwner::kGroup, g.ID, "tool");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "newbie", "developer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, tool.ID, "newbie", "developer"));
  auto newbie = UpsertUser(s(), Ctx(), 4242, "newbie", "", false);
  ASSERT_TRUE(newbie) << newbie.error().Text();
  ASSERT_TRUE(RemoveMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "newbie"));
  EXPECT_EQ(EffectiveRole(s(), Ctx(), newbie->ID, tool.ID)->Value(), "developer");
}

}  // namespace
}  // namespace wendrix::store
