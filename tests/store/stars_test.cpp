// Stars, group settings and logos, default roles of a new group repository, name availability.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repofixture.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::IsEmpty;
using testing::KeyOf;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Exercises stars, group settings, logos, the roles a new group repository hands out, and the
// check for taken names. Each test makes its own users, groups and repositories through the
// fixture, changes them through store calls, and reads the outcome back through the API or by
// direct SQL. Refused input is identified by its error key, and several tests then confirm that
// nothing was written.
class StarsTest : public testing::RepoStoreTest {};

TEST_F(StarsTest, StarringIsIdempotentAndCountsPerRepository) {
  std::int64_t ann = AddUser("ann"), bob = AddUser("bob");
  Repo r1 = MustRepo(RepoOwner::kUser, ann, "one");
  Repo r2 = MustRepo(RepoOwner::kUser, ann, "two");
  Repo r3 = MustRepo(RepoOwner::kUser, ann, "three");
  ASSERT_TRUE(SetStar(s(), Ctx(), ann, r2.ID, true));
  // Only ann's star exists at this point, so the query needs no condition. The value is kept to
  // show that starring again leaves the first time in place.
  std::string first = s().QueryRow(Ctx(), "SELECT created_at FROM stars")->Text(0);
  ASSERT_TRUE(SetStar(s(), Ctx(), ann, r2.ID, true));
  ASSERT_TRUE(SetStar(s(), Ctx(), bob, r2.ID, true));
  ASSERT_TRUE(SetStar(s(), Ctx(), bob, r3.ID, false));  // Never starred: no error.
  // Four calls leave two rows, ann's and bob's stars on r2: the repeat adds nothing and neither
  // does removing a star that was never set.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stars"), 2);
  EXPECT_EQ(s().QueryRow(Ctx(), "SELECT created_at FROM stars WHERE user_id = ?", {ann})->Text(0),
            first);

  auto info = StarInfo(s(), Ctx(), ann, {r1.ID, r2.ID, r3.ID});
  ASSERT_TRUE(info);
  // Repositories without stars are left out of the map instead of being listed with 0, so callers
  // must treat a missing id as zero.
  EXPECT_THAT(info->Counts, UnorderedElementsAre(Pair(r2.ID, 2)));
  EXPECT_THAT(info->Starred, UnorderedElementsAre(Pair(r2.ID, true)));
  // User 0 stands for a visitor without an account: the counts are the same, but nothing is marked
  // as starred.
  auto anon = StarInfo(s(), Ctx(), 0, {r1.ID, r2.ID, r3.ID});
  EXPECT_THAT(anon->Counts, UnorderedElementsAre(Pair(r2.ID, 2)));
  EXPECT_THAT(anon->Starred, IsEmpty());
  EXPECT_THAT(StarInfo(s(), Ctx(), ann, {})->Counts, IsEmpty());

  ASSERT_TRUE(SetStar(s(), Ctx(), ann, r2.ID, false));
  EXPECT_THAT(StarInfo(s(), Ctx(), ann, {r2.ID})->Counts, UnorderedElementsAre(Pair(r2.ID, 1)));
}

TEST_F(StarsTest, GroupSettingsAreCheckedExactly) {
  std::int64_t ann = AddUser("ann");
  Group g = MustGroup(ann, "team");
  // Visibility is compared with case, so "Public" is refused. The next two calls separate a role
  // that cannot be a default from one left empty, each with its own error key.
  EXPECT_EQ(KeyOf(UpdateGroup(s(), Ctx(), g.ID, "x", "Public", "developer")), "err.visibility");
  EXPECT_EQ(KeyOf(UpdateGroup(s(), Ctx(), g.ID, "x", "public", "owner")), "err.roleUnknown");
  EXPECT_EQ(KeyOf(UpdateGroup(s(), Ctx(), g.ID, "x", "public", "")), "err.roleMissing");
  // The description is still empty, so none of the three refused calls wrote its "x".
  EXPECT_EQ(GroupByID(s(), Ctx(), g.ID)->Description, "");

  ASSERT_TRUE(UpdateGroup(s(), Ctx(), g.ID, "  flowers \n", "public", "reporter"));
  Group got = *GroupByID(s(), Ctx(), g.ID);
  EXPECT_EQ(got.Description, "flowers");
  EXPECT_EQ(got.Visibility, "public");
  EXPECT_EQ(got.DefaultRole.Value(), "reporter");
  ASSERT_TRUE(UpdateGroup(s(), Ctx(), 999, "", "private", "developer"));  // No row: no error.
}

TEST_F(StarsTest, LogoMediaTypeForRepositoriesAndGroupsOnly) {
  std::int64_t ann = AddUser("ann");
  Group g = MustGroup(ann, "team");
  Repo r = MustRepo(RepoOwner::kGroup, g.ID, "tool");
  // The id belongs to a real repository, so the refusal comes from the scope word alone. The sum
  // over both tables then shows that no logo was set on either side.
  EXPECT_EQ(KeyOf(SetLogoMIME(s(), Ctx(), "user", r.ID, "image/png")), "err.scope");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM repos WHERE logo_mime != ''") +
                Count("SELECT COUNT(*) FROM groups WHERE logo_mime != ''"),
            0);
  ASSERT_TRUE(SetLogoMIME(s(), Ctx(), "repo", r.ID, "image/svg+xml"));
  Repo got = *RepoByID(s(), Ctx(), r.ID);
  EXPECT_TRUE(got.HasLogo());
  EXPECT_EQ(got.LogoURL(), "/team/tool/-/logo");
  EXPECT_FALSE(GroupByID(s(), Ctx(), g.ID)->HasLogo());
  // An empty media type takes the logo away, and the URL becomes empty with it.
  ASSERT_TRUE(SetLogoMIME(s(), Ctx(), "repo", r.ID, ""));
  EXPECT_EQ(RepoByID(s(), Ctx(), r.ID)->LogoURL(), "");
}

TEST_F(StarsTest, NewGroupRepositoryGivesMembersTheDefaultRole) {
  std::int64_t ann = AddUser("ann"), bob = AddUser("bob"), cid = AddUser("cid");
  AddUser("dan");
  Group g = MustGroup(ann, "team", "reporter");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "bob", "developer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "cid", "maintainer"));
  Repo r = MustRepo(RepoOwner::kGroup, g.ID, "tool");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "dan", "developer"));  // Joins later.
  // Queries the table at every call, so the same helper shows the roles both before and after they
  // are granted again.
  auto roles = [&] {
    std::map<std::int64_t, std::string> out;
    auto rows =
        s().Query(Ctx(), "SELECT user_id, role FROM repo_members WHERE repo_id = ?", {r.ID});
    EXPECT_TRUE(rows);
    for (const Row& row : *rows) out[row.Int(0)] = row.Text(1);
    return out;
  };
  // bob is a developer in the group but gets its default role, reporter, while cid keeps
  // maintainer. dan has no entry because roles are handed out when the repository is created, and
  // joining the group afterwards adds none.
  EXPECT_EQ(roles(), (std::map<std::int64_t, std::string>{
                         {ann, "maintainer"}, {bob, "reporter"}, {cid, "maintainer"}}));

  // Granting again replaces a role that was changed since.
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kRepo, r.ID, "bob", "readonly"));
  ASSERT_TRUE(GrantDefaultRoles(s(), Ctx(), g.ID, r.ID));
  EXPECT_EQ(roles()[bob], "reporter");
  // An unknown group is an error here, whereas UpdateGroup accepts one silently.
  EXPECT_TRUE(GrantDefaultRoles(s(), Ctx(), 999, r.ID).error().Is(ErrNotFound));
}

TEST_F(StarsTest, NameAvailability) {
  std::int64_t ann = AddUser("ann"), bob = AddUser("bob");
  Group g = MustGroup(ann, "team");
  MustRepo(RepoOwner::kUser, ann, "garden");
  // The owner fields matter only for the "repo" kind; the other rows fill them with kUser and 0.
  struct Case {
    const char* name;
    std::string kind, slug;
    RepoOwner owner_kind;
    std::int64_t owner_id;
    bool taken;
  };
  // Group paths share one namespace with user names, so "bob" is taken for a group. Repository
  // names only collide within one owner: "garden" is taken for ann but free for bob and for the
  // group. A kind other than these two is answered as taken, even for a name nobody uses.
  const Case kCases[] = {
      {"group path that is a user name", "group", "bob", RepoOwner::kUser, 0, true},
      {"group path that is a group", "group", "team", RepoOwner::kUser, 0, true},
      {"free group path", "group", "free", RepoOwner::kUser, 0, false},
      {"repository of that owner", "repo", "garden", RepoOwner::kUser, ann, true},
      {"same name under another owner", "repo", "garden", RepoOwner::kUser, bob, false},
      {"same name in a group", "repo", "garden", RepoOwner::kGroup, g.ID, false},
      {"name compared exactly", "repo", "Garden", RepoOwner::kUser, ann, false},
      {"other kind", "user", "nobody", RepoOwner::kUser, 0, true},
  };
  for (const Case& c : kCases) {
    auto taken = SlugTaken(s(), Ctx(), c.kind, c.slug, c.owner_kind, c.owner_id);
    ASSERT_TRUE(taken) << c.name;
    EXPECT_EQ(*taken, c.taken) << c.name;
  }
}

}  // namespace
}  // namespace wendrix::store
