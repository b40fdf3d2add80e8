// Groups: creation in the name space shared with users, lists, ownership transfer, deletion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repofixture.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::KeyOf;

// Checks how groups are created, listed, sorted, transferred and deleted, by calling the store and
// then reading back, counting rows or comparing the text of the whole database. The fixture adds
// nothing to RepoStoreTest, which supplies the store and the helpers for users, groups and raw
// SQL. A creator needs a user row first, because creation also writes their membership. Refusals
// are told apart by the key that KeyOf reads from the error, and the tests for them also look at
// what is stored, since a refusal must not leave half a change.
class GroupsTest : public testing::RepoStoreTest {};

// Keeps the order of the list, so the tests can check sorting by comparing paths.
std::vector<std::string> Paths(const std::vector<Group>& groups) {
  std::vector<std::string> out;
  for (const Group& g : groups) out.push_back(g.Path);
  return out;
}

TEST_F(GroupsTest, CreationNormalisesAndMakesTheCreatorOwnerAndMaintainer) {
  std::int64_t ann = AddUser("ann");
  // Each text is treated in its own way: the name is only trimmed, the path is trimmed and
  // lower-cased, so "  GardenClub " becomes "gardenclub", and the empty role falls back to
  // developer.
  auto g = CreateGroup(s(), Ctx(), ann, "  Garden Club \n", "  GardenClub ", "  roses  ", "");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->Name, "Garden Club");
  EXPECT_EQ(g->Path, "gardenclub");
  EXPECT_EQ(g->Description, "roses");
  EXPECT_EQ(g->Visibility, "private");
  EXPECT_EQ(g->DefaultRole.Value(), "developer");
  EXPECT_EQ(g->CreatedBy, ann);
  EXPECT_EQ(g->OwnerID, ann);
  EXPECT_FALSE(base::IsZero(g->CreatedAt));
  EXPECT_FALSE(g->HasLogo());
  EXPECT_EQ(g->LogoURL(), "");

  auto members = ListMembers(s(), Ctx(), ScopeKind::kGroup, g->ID);
  ASSERT_TRUE(members);
  // The creator gets a real membership row, as maintainer, whatever default role the group has.
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].UserID, ann);
  EXPECT_EQ((*members)[0].Role.Value(), "maintainer");

  // Creation normalises the path but lookup does not, so callers must pass the stored lower-case
  // form.
  auto byPath = GroupByPath(s(), Ctx(), "gardenclub");
  ASSERT_TRUE(byPath);
  EXPECT_EQ(byPath->ID, g->ID);
  EXPECT_TRUE(GroupByPath(s(), Ctx(), "GardenClub").error().Is(ErrNotFound));  // Exact path.
  EXPECT_TRUE(GroupByID(s(), Ctx(), g->ID + 1).error().Is(ErrNotFound));

  // The logo address stays empty until a type is stored, and is then built from the path. The
  // group is read again because g still holds the state at creation.
  ASSERT_TRUE(SetLogoMIME(s(), Ctx(), "group", g->ID, "image/png"));
  EXPECT_EQ(GroupByID(s(), Ctx(), g->ID)->LogoURL(), "/groups/gardenclub/logo");
}

TEST_F(GroupsTest, RefusalsWriteNothing) {
  std::int64_t ann = AddUser("ann");
  AddUser("bob");
  MustGroup(ann, "taken");
  struct Case {
    const char* name;
    std::string group_name, path, role, key;
  };
  // Each row breaks one rule, so the key shows which check refused it. An empty role is fine and
  // takes the default, but a role of blanks is refused as missing.
  const Case kCases[] = {
      {"blank name", " \t ", "fresh", "", "err.groupNeedsName"},
      {"unknown role", "Fresh", "fresh", "owner", "err.roleUnknown"},
      {"blank role", "Fresh", "fresh", "  ", "err.roleMissing"},
      {"path against the rule", "Fresh", "9lives", "", "err.groupPath"},
      {"reserved path", "Fresh", "admin", "", "err.groupPath"},
      // A valid group path that a user already has: user names and group paths share one
      // name space, in whatever case and with whatever blanks it is typed.
      {"path is a user name", "Bob", " BOB ", "", "err.pathUser"},
      {"path is a group", "Taken", "Taken", "", "err.pathGroup"},
  };
  for (const Case& c : kCases) {
    auto g = CreateGroup(s(), Ctx(), ann, c.group_name, c.path, "", c.role);
    EXPECT_EQ(KeyOf(g), c.key) << c.name;
  }
  // The message names the path in its normalised form.
  auto g = CreateGroup(s(), Ctx(), ann, "Bob", "bob", "", "");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "path bob is already a user");
  // Only "taken" and its creator's membership remain after eight refused attempts, seven from the
  // table and the one above.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_members"), 1);
}

// Limits in characters, not bytes: two-byte letters fill a name or description to its limit.
TEST_F(GroupsTest, NamesAndDescriptionsHaveTheirLimits) {
  std::int64_t ann = AddUser("ann");
  // One letter in two bytes: 200 of them take 400 bytes and 2000 take 4000, so a limit counted in
  // bytes would refuse both texts.
  const std::string e = "\xc3\xa9";  // é
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string desc = times(e, 2000), name = times(e, 200);
  // The blanks must be trimmed before the length is measured: the name arrives with 202 characters
  // and the description with 2003, each over its limit until trimmed.
  auto g = CreateGroup(s(), Ctx(), ann, " " + name + " ", "big", "  " + desc + "\n", "");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->Name, name);
  EXPECT_EQ(g->Description, desc);
  // One character over the limit is refused, not cut. A description that is too long shares its
  // key with issue texts.
  EXPECT_EQ(KeyOf(CreateGroup(s(), Ctx(), ann, name + "x", "other", "", "")), "err.groupNameLong");
  EXPECT_EQ(KeyOf(CreateGroup(s(), Ctx(), ann, "Other", "other", desc + "x", "")), "err.issueBody");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups"), 1);

  // The call also asks for public, so the visibility still being private shows that the update is
  // checked before anything is written.
  EXPECT_EQ(KeyOf(UpdateGroup(s(), Ctx(), g->ID, desc + "x", "public", "developer")),
            "err.issueBody");
  EXPECT_EQ(GroupByID(s(), Ctx(), g->ID)->Visibility, "private");
  ASSERT_TRUE(UpdateGroup(s(), Ctx(), g->ID, " short ", "public", "developer"));
  EXPECT_EQ(GroupByID(s(), Ctx(), g->ID)->Description, "short");
}

TEST_F(GroupsTest, CreationIsOneTransactionWithTheOwnersMembership) {
  // A creator without a user row fails on the membership; the group goes with it.
  auto g = CreateGroup(s(), Ctx(), 4242, "Ghost", "ghost", "", "");
  ASSERT_FALSE(g);
  // Both counts must be zero: a group left behind here would have no member at all.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_members"), 0);
}

TEST_F(GroupsTest, ListsByPathAndOrdersByLatestPush) {
  std::int64_t ann = AddUser("ann"), bob = AddUser("bob");
  Group zeta = MustGroup(ann, "zeta");
  Group alpha = MustGroup(bob, "alpha");
  Group mid = MustGroup(ann, "mid");
  Group quiet = MustGroup(ann, "quiet");
  // ann does not own alpha; this membership alone puts it in her list. The groups were created as
  // zeta, alpha, mid, quiet, so the sorted result cannot come from creation order.
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, alpha.ID, "ann", "reporter"));
  EXPECT_THAT(Paths(*ListGroups(s(), Ctx(), ann)), ElementsAre("alpha", "mid", "quiet", "zeta"));
  EXPECT_THAT(Paths(*ListGroups(s(), Ctx(), bob)), ElementsAre("alpha"));
  // User 0 has no groups, and asking for them is not an error.
  EXPECT_THAT(*ListGroups(s(), Ctx(), 0), IsEmpty());

  // zeta pushed last, mid earlier, alpha and quiet never.
  Repo z = MustRepo(RepoOwner::kGroup, zeta.ID, "z");
  Repo m1 = MustRepo(RepoOwner::kGroup, mid.ID, "m1");
  Repo m2 = MustRepo(RepoOwner::kGroup, mid.ID, "m2");
  // alpha has a repository without a push and quiet has no repository; both are absent from the
  // push times, which is why only two entries come back.
  MustRepo(RepoOwner::kGroup, alpha.ID, "never");
  auto at = [](std::int64_t unix) { return std::chrono::system_clock::from_time_t(unix); };
  ASSERT_TRUE(TouchPushed(s(), Ctx(), z.ID, at(3000)));
  ASSERT_TRUE(TouchPushed(s(), Ctx(), m1.ID, at(1000)));
  ASSERT_TRUE(TouchPushed(s(), Ctx(), m2.ID, at(2000)));
  auto times = GroupPushTimes(s(), Ctx());
  ASSERT_TRUE(times);
  EXPECT_EQ(times->size(), 2u);
  // A group takes the latest push of its repositories: m1 at 1000 and m2 at 2000 give 2000.
  EXPECT_EQ(base::Unix(times->at(mid.ID)), 2000);
  EXPECT_EQ(base::Unix(times->at(zeta.ID)), 3000);

  // Names decide among the never-pushed ones, without regard to case.
  std::vector<Group> list = {quiet, alpha, mid, zeta};
  // The names change only in these copies. quiet stands first in the list and is now "beta", so
  // alpha coming out ahead of it shows that the names were compared and the input order was not
  // simply kept.
  list[0].Name = "beta";
  list[1].Name = "Alpha";
  SortGroupsByPush(list, *times);
  EXPECT_THAT(Paths(list), ElementsAre("zeta", "mid", "alpha", "quiet"));
}

TEST_F(GroupsTest, StoredOwnerZeroReadsAsCreator) {
  std::int64_t ann = AddUser("ann");
  Group g = MustGroup(ann, "old");
  // An owner_id of 0 is replaced by the creator when the group is read, so code that holds a Group
  // sees a usable OwnerID.
  Exec("UPDATE groups SET owner_id = 0 WHERE id = ?", {g.ID});
  EXPECT_EQ(GroupByID(s(), Ctx(), g.ID)->OwnerID, ann);
  EXPECT_EQ(GroupRole(s(), Ctx(), g.ID, ann)->Value(), "maintainer");
}

TEST_F(GroupsTest, TransferKeepsTheFormerOwnerAsMaintainerAndOnlyTheOwnerMayTransfer) {
  std::int64_t ann = AddUser("ann"), bob = AddUser("bob"), cid = AddUser("cid");
  Group g = MustGroup(ann, "team");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "bob", "reporter"));

  // The arguments are the group, the present owner and the next one. An id of 0 on either side
  // gives the same key as equal ids, and this is checked before ownership: user 0 is not the
  // owner, yet the answer is not err.ownerOnly.
  EXPECT_EQ(KeyOf(TransferGroupOwner(s(), Ctx(), g.ID, ann, ann)), "err.ownerSame");
  EXPECT_EQ(KeyOf(TransferGroupOwner(s(), Ctx(), g.ID, ann, 0)), "err.ownerSame");
  EXPECT_EQ(KeyOf(TransferGroupOwner(s(), Ctx(), g.ID, 0, bob)), "err.ownerSame");
  EXPECT_EQ(KeyOf(TransferGroupOwner(s(), Ctx(), g.ID, bob, ann)), "err.ownerOnly");
  // cid is no member yet, and ownership passes only to a member.
  EXPECT_EQ(KeyOf(TransferGroupOwner(s(), Ctx(), g.ID, ann, cid)), "err.ownerMember");
  EXPECT_TRUE(TransferGroupOwner(s(), Ctx(), 999, ann, bob).error().Is(ErrNotFound));
  EXPECT_EQ(GroupByID(s(), Ctx(), g.ID)->OwnerID, ann);

  // The former owner's row may have been lowered by hand; the transfer restores it.
  Exec("DELETE FROM group_members WHERE user_id = ?", {ann});
  // ann's row is gone entirely at this point, so the transfer must write it anew, and it must also
  // raise bob from reporter to maintainer.
  ASSERT_TRUE(TransferGroupOwner(s(), Ctx(), g.ID, ann, bob));
  EXPECT_EQ(GroupByID(s(), Ctx(), g.ID)->OwnerID, bob);
  auto members = *ListMembers(s(), Ctx(), ScopeKind::kGroup, g.ID);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].Username, "ann");
  EXPECT_EQ(members[0].Role.Value(), "maintainer");
  EXPECT_EQ(members[1].Username, "bob");
  EXPECT_EQ(members[1].Role.Value(), "maintainer");

  // ann is still a maintainer, but that role does not allow a transfer.
  EXPECT_EQ(KeyOf(TransferGroupOwner(s(), Ctx(), g.ID, ann, bob)), "err.ownerOnly");
  // With cid as a member, membership can no longer be the reason for the refusal below.
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "cid", "developer"));
  EXPECT_EQ(KeyOf(TransferGroupOwner(s(), Ctx(), g.ID, ann, cid)), "err.ownerOnly");
}

TEST_F(GroupsTest, DeletingAGroupWithRepositoriesIsRefusedAndChangesNothing) {
  std::int64_t ann = AddUser("ann");
  Group g = MustGroup(ann, "busy");
  MustRepo(RepoOwner::kGroup, g.ID, "tool");
  // SetMember accepts a name without a user row; what it stored must survive the refusal as well.
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "newcomer", "developer"));
  // The secret and the webhook are rows that a group's deletion clears, so a deletion that started
  // clearing before it counted the repositories would show in the comparison below.
  Exec(
      "INSERT INTO secrets (scope_kind, scope_id, name, ciphertext, nonce, created_at) "
      "VALUES ('group', ?, 'TOKEN', x'00', x'00', '')",
      {g.ID});
  Exec(
      "INSERT INTO webhooks (scope_kind, scope_id, name, preset, url_template, headers_json, "
      "body_template, events_json, created_at) VALUES ('group', ?, 'w', 'generic', 'u', '{}', "
      "'', '[]', '')",
      {g.ID});
  // The store is closed before the file is dumped, and so is the reopened one below, so both texts
  // are taken with no store open on the file.
  ASSERT_TRUE(s().Close());
  std::string before = testing::DataText(dbPath());
  auto reopened = testing::MustOpen(dbPath());

  auto st = DeleteGroup(*reopened, Ctx(), g.ID);
  ASSERT_FALSE(st);
  // The typed error carries the number of repositories to the caller. From yields nothing for an
  // unrelated error, as the check further down shows.
  auto nonEmpty = ErrGroupNotEmpty::From(st.error());
  ASSERT_TRUE(nonEmpty);
  EXPECT_EQ(nonEmpty->Repos, 1);
  EXPECT_EQ(st.error().Text(), "group still has 1 repositories");
  EXPECT_FALSE(ErrGroupNotEmpty::From(Error::Localised("err.groupPath", {"x"})));
  reopened.reset();
  EXPECT_EQ(testing::DataText(dbPath()), before);
}

TEST_F(GroupsTest, DeletingAnEmptyGroupLeavesNoRowThatNamesIt) {
  std::int64_t ann = AddUser("ann"), bob = AddUser("bob");
  Group other = MustGroup(ann, "other");
  Group g = MustGroup(ann, "doomed");
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "bob", "developer"));
  ASSERT_TRUE(SetMember(s(), Ctx(), ScopeKind::kGroup, g.ID, "pending", "reporter"));
  // Rows of the other subsystems that name the group, written as they would be.
  for (std::int64_t id : {g.ID, other.ID}) {
    // Both groups get the same set of rows, so a deletion that looked at the kind but not at the
    // id would empty the other group too.
    Exec("INSERT INTO group_runner_optin (group_id, user_id) VALUES (?, ?)", {id, bob});
    Exec(
        "INSERT INTO secrets (scope_kind, scope_id, name, ciphertext, nonce, created_at) "
        "VALUES ('group', ?, 'TOKEN', x'00', x'00', '')",
        {id});
    Exec(
        "INSERT INTO webhooks (scope_kind, scope_id, name, preset, url_template, headers_json, "
        "body_template, events_json, created_at) VALUES ('group', ?, 'w', 'generic', 'u', '{}', "
        "'', '[]', '')",
        {id});
    // A delivery names its webhook and not the group, so it has to be found through the webhook.
    // MAX(id) picks the webhook inserted just before.
    Exec(
        "INSERT INTO webhook_deliveries (webhook_id, event_type, created_at) "
        "VALUES ((SELECT MAX(id) FROM webhooks), 'push', '')");
    Exec("INSERT INTO approval_rules (scope_kind, scope_id, configured) VALUES ('group', ?, 1)",
         {id});
    Exec(
        "INSERT INTO runner_reg_tokens (owner_kind, owner_id, token_hash, created_by, "
        "expires_at) VALUES ('group', ?, ?, ?, '')",
        {id, "hash" + std::to_string(id), ann});
    Exec(
        "INSERT INTO runners (owner_kind, owner_id, name, token_hash, created_at) "
        "VALUES ('group', ?, 'r', ?, '')",
        {id, "runner" + std::to_string(id)});
  }
  // Taken before the deletion as the baseline. size() counts the entries of the map, such as
  // "runners.owner", and not the rows behind them.
  std::int64_t other_rows = static_cast<std::int64_t>(RowsScoped("group", other.ID).size());

  ASSERT_TRUE(DeleteGroup(s(), Ctx(), g.ID));
  EXPECT_TRUE(GroupByID(s(), Ctx(), g.ID).error().Is(ErrNotFound));
  // Across every table: no column named group_id and no scope or owner pair names the group,
  // except its runners, which stay for their history but can no longer take jobs.
  EXPECT_THAT(RowsNaming({"group_id"}, {g.ID}), IsEmpty());
  EXPECT_EQ(RowsScoped("group", g.ID), (std::map<std::string, std::int64_t>{{"runners.owner", 1}}));
  // The runner left over must be revoked, as its row still names a group that no longer exists.
  EXPECT_EQ(
      Count("SELECT revoked FROM runners WHERE owner_kind = 'group' AND owner_id = ?", {g.ID}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webhook_deliveries"), 1);  // The other group's.
  // The other group keeps everything.
  EXPECT_EQ(static_cast<std::int64_t>(RowsScoped("group", other.ID).size()), other_rows);
  EXPECT_EQ(Count("SELECT revoked FROM runners WHERE owner_id = ?", {other.ID}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM group_members WHERE group_id = ?", {other.ID}), 1);

  // The id is never handed out again; the next group starts clean.
  Group again = MustGroup(bob, "fresh");
  // The deleted group had the highest id, so numbering from the highest id left would give it to
  // this one.
  EXPECT_GT(again.ID, g.ID);
  auto members = *ListMembers(s(), Ctx(), ScopeKind::kGroup, again.ID);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].Username, "bob");
  // No role reads as an empty value and not as an error. ann owned the deleted group, and nothing
  // of that carries over.
  EXPECT_EQ(GroupRole(s(), Ctx(), again.ID, ann)->Value(), "");
}

}  // namespace
}  // namespace wendrix::store
