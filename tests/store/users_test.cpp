// Users: sign-in, renames, pending memberships, lookups and the small updates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts.h"
#include "base/files.h"

namespace wendrix::store {
namespace {

using testing::Ctx;

// Checks how a sign-in creates, renames and promotes users, and how it turns pending memberships
// into real ones. The provider's id, not the name, ties a sign-in to its row, so tests repeat an
// id with other names or pictures and look at what changed. Groups, repositories and pending rows
// are written by SQL, and have to be there before the sign-in that is meant to meet them. Results
// are read through the lookup functions or straight from the tables.
class Users : public testing::AccountTest {
 protected:
  // A group and a repository owned by it, written directly.
  std::int64_t addGroup(const std::string& path) {
    // The creator is written as id 1 even where a test adds its group before anyone has signed in.
    exec("INSERT INTO groups (name, path, created_by, created_at) VALUES (?, ?, 1, ?)",
         {path, path, "2026-01-01T00:00:00Z"});
    return std::stoll(one("SELECT id FROM groups WHERE path = ?", {path}));
  }
  // The id is looked up by name alone, so a test must not use one repository name twice, not even
  // in different groups.
  std::int64_t addRepo(const std::string& name, std::int64_t group_id) {
    exec(
        "INSERT INTO repos (owner_kind, owner_id, name, default_branch, created_at) "
        "VALUES ('group', ?, ?, 'master', ?)",
        {group_id, name, "2026-01-01T00:00:00Z"});
    return std::stoll(one("SELECT id FROM repos WHERE name = ?", {name}));
  }
  // `scope` is an id in the table that `kind` names. It is not checked here, which lets a test
  // point a row at a repository that does not exist.
  void addPending(const std::string& kind, std::int64_t scope, const std::string& name,
                  const std::string& role) {
    exec("INSERT INTO pending_members (scope_kind, scope_id, username, role) VALUES (?, ?, ?, ?)",
         {kind, scope, name, role});
  }
};

TEST_F(Users, FirstSignInBecomesAdministratorTheSecondDoesNot) {
  // The name is trimmed and lower-cased before it is stored: "  Rix " becomes "rix".
  User first = signIn(501, "  Rix ", "https://a.example/rix.png", true);
  EXPECT_EQ(first.Username, "rix");
  EXPECT_EQ(first.AuthID, 501);
  EXPECT_TRUE(first.InstanceAdmin);
  EXPECT_TRUE(first.AuthAdmin);
  EXPECT_EQ(first.AvatarURL, "https://a.example/rix.png");
  EXPECT_EQ(first.AvatarSource, "remote");
  EXPECT_EQ(first.Language, "en");
  EXPECT_FALSE(base::IsZero(first.CreatedAt));

  User second = signIn(502, "ann");
  EXPECT_FALSE(second.InstanceAdmin);
  EXPECT_FALSE(second.AuthAdmin);
  // Without a picture address the source stays empty instead of "remote".
  EXPECT_EQ(second.AvatarSource, "");

  // A later sign-in of the first person changes nothing about who administers.
  EXPECT_TRUE(signIn(501, "rix").InstanceAdmin);
  EXPECT_FALSE(signIn(502, "ann").InstanceAdmin);
  // Four sign-ins with two provider ids leave two rows.
  EXPECT_EQ(count("users"), 2);
}

TEST_F(Users, RefusedSignInsWriteNothing) {
  signIn(1, "rix");
  struct Case {
    std::string name;
    std::int64_t auth_id;
    std::string username, key;
  };
  // Provider id 2 has no row yet, so a case that slipped through would add one and show in the
  // count below. "RIX" collides because names are compared after lower-casing.
  const Case kCases[] = {
      {"invalid name", 2, "r ix", "err.userName"},
      {"empty name", 2, "  ", "err.userName"},
      {"reserved word", 2, "api", "err.userName"},
      {"name of another user", 2, "RIX", "err.userTaken"},
  };
  for (const auto& c : kCases) {
    auto u = UpsertUser(s(), Ctx(), c.auth_id, c.username, "", false);
    ASSERT_FALSE(u) << c.name;
    EXPECT_EQ(key(u.error()), c.key) << c.name;
  }
  auto taken = UpsertUser(s(), Ctx(), 2, "rix", "", false);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "username rix is already in use");
  // The one row is that of the sign-in at the top.
  EXPECT_EQ(count("users"), 1);
}

TEST_F(Users, NewPersonMayTakeAGroupPathButReturningOnesKeepTheirName) {
  // The group is there first, and still does not keep a new person from getting the same name.
  addGroup("team");
  User t = signIn(1, "team");
  EXPECT_EQ(t.Username, "team");

  signIn(2, "ann");
  addGroup("crew");
  // The provider now reports a group's path, then another user's name: the old name stays.
  EXPECT_EQ(signIn(2, "crew").Username, "ann");
  EXPECT_EQ(signIn(2, "team").Username, "ann");
  // A free name is taken, and the old one becomes free for somebody else.
  EXPECT_EQ(signIn(2, "anna").Username, "anna");
  // Works only after the rename above: until then "ann" belonged to provider id 2.
  EXPECT_EQ(signIn(3, "ann").Username, "ann");
  EXPECT_EQ(UserByUsername(s(), Ctx(), "anna")->AuthID, 2);
}

TEST_F(Users, PicturesFromTheProviderReplaceOnlyProviderPictures) {
  User u = signIn(1, "rix", "https://a.example/1.png");
  EXPECT_EQ(signIn(1, "rix", "https://a.example/2.png").AvatarURL, "https://a.example/2.png");
  // No address keeps the picture.
  EXPECT_EQ(signIn(1, "rix", "").AvatarURL, "https://a.example/2.png");

  // Once the source is "upload", the address sent by the next sign-in is ignored and all three
  // picture fields stay.
  ASSERT_TRUE(SetUserAvatar(s(), Ctx(), u.ID, "/users/rix/avatar", "upload", "image/png"));
  User up = signIn(1, "rix", "https://a.example/3.png");
  EXPECT_EQ(up.AvatarURL, "/users/rix/avatar");
  EXPECT_EQ(up.AvatarSource, "upload");
  EXPECT_EQ(up.AvatarMIME, "image/png");

  // A directory picture is replaced by the provider's, its media type left alone.
  ASSERT_TRUE(SetUserAvatar(s(), Ctx(), u.ID, "/users/rix/avatar", "entra", "image/jpeg"));
  User remote = signIn(1, "rix", "https://a.example/4.png");
  EXPECT_EQ(remote.AvatarURL, "https://a.example/4.png");
  EXPECT_EQ(remote.AvatarSource, "remote");
  // Still the type set with the directory picture, although the address now points to the
  // provider.
  EXPECT_EQ(remote.AvatarMIME, "image/jpeg");
}

TEST_F(Users, PendingMembershipsAreClaimedAtTheFirstSignIn) {
  std::int64_t g = addGroup("team");
  std::int64_t garden = addRepo("garden", g);
  std::int64_t shed = addRepo("shed", g);
  addPending("repo", garden, "rix", "developer");
  addPending("group", g, "rix", "reporter");
  addPending("repo", shed, "rix", "reporter");
  addPending("repo", 999, "rix", "maintainer");  // Its repository is gone.
  addPending("repo", garden, "ann", "developer");

  // The person already holds a role on one of them; it stays.
  User before = signIn(7, "old");
  // The person signs in under another name first, because the membership needs a user id before
  // the claim runs.
  exec("INSERT INTO repo_members (repo_id, user_id, role) VALUES (?, ?, 'maintainer')",
       {shed, before.ID});

  // This is a rename of an existing user, so claiming is not limited to the sign-in that creates
  // the row. The pending rows say "rix" and match the lower-cased name.
  User rix = signIn(7, "RIX");
  EXPECT_EQ(rix.Username, "rix");
  EXPECT_EQ(
      one("SELECT role FROM repo_members WHERE repo_id = ? AND user_id = ?", {garden, rix.ID}),
      "developer");
  EXPECT_EQ(one("SELECT role FROM group_members WHERE group_id = ? AND user_id = ?", {g, rix.ID}),
            "reporter");
  // An existing role wins over the pending one: maintainer stays, and reporter is dropped with its
  // pending row.
  EXPECT_EQ(one("SELECT role FROM repo_members WHERE repo_id = ? AND user_id = ?", {shed, rix.ID}),
            "maintainer");
  EXPECT_EQ(one("SELECT COUNT(*) FROM repo_members WHERE repo_id = 999"), "0");
  // Joins the names of all remaining rows. A single "ann" shows that the four rows for rix are
  // gone, including the one whose repository does not exist.
  EXPECT_EQ(one("SELECT group_concat(username) FROM pending_members"), "ann");

  // Claimed by the name the provider reports, also when the stored name stays.
  addGroup("crew");
  addPending("repo", shed, "crew", "reporter");
  User ann = signIn(5, "ann");
  // "crew" is a group path, so the user stays "ann", yet the row waiting for "crew" is claimed for
  // this user.
  EXPECT_EQ(signIn(5, "crew").Username, "ann");
  EXPECT_EQ(one("SELECT role FROM repo_members WHERE repo_id = ? AND user_id = ?", {shed, ann.ID}),
            "reporter");
  // The row for "ann" on garden went with her own first sign-in, the one for "crew" with the
  // second.
  EXPECT_EQ(count("pending_members"), 0);
}

TEST_F(Users, AFailedClaimLeavesNoUserAndKeepsThePendingRows) {
  std::int64_t g = addGroup("team");
  std::int64_t garden = addRepo("garden", g);
  addPending("group", g, "rix", "reporter");
  addPending("repo", garden, "rix", "developer");
  // Makes the repository claim fail while the group claim could succeed. RAISE(ABORT) undoes just
  // the failing statement, so the empty tables below depend on the sign-in rolling back its whole
  // transaction.
  exec(
      "CREATE TRIGGER no_members BEFORE INSERT ON repo_members "
      "BEGIN SELECT RAISE(ABORT, 'members are closed'); END");

  auto u = UpsertUser(s(), Ctx(), 1, "rix", "", false);
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error().Text(), ::testing::HasSubstr("members are closed"));
  EXPECT_EQ(count("users"), 0);
  EXPECT_EQ(count("group_members"), 0);
  // Both rows remain for a later sign-in to claim.
  EXPECT_EQ(count("pending_members"), 2);
}

TEST_F(Users, Lookups) {
  User rix = signIn(1, "rix");
  EXPECT_EQ(UserByUsername(s(), Ctx(), "RiX")->ID, rix.ID);
  // The name lookup ignores case but does not trim, unlike the sign-in and the address lookup.
  EXPECT_TRUE(UserByUsername(s(), Ctx(), " rix").error().Is(ErrNotFound));
  EXPECT_EQ(UserByID(s(), Ctx(), rix.ID)->Username, "rix");
  EXPECT_TRUE(UserByID(s(), Ctx(), 999).error().Is(ErrNotFound));

  struct Case {
    std::string email;
    bool found;
  };
  // The part before the "@" is matched against the username, after trimming and ignoring case; the
  // domain may be anything but empty. A second "@" rules the address out wherever the name stands.
  const Case kCases[] = {
      {"rix@users.noreply.example", true},
      {"  RIX@elsewhere.org ", true},
      {"rix@a@b", false},  // The local part holds another "@".
      {"x@rix@b", false},
      {"rix", false},
      {"@rix", false},
      {"rix@", false},
      {"r ix@a.org", false},
      {"ann@a.org", false},
  };
  for (const auto& c : kCases) {
    auto u = UserByGitEmail(s(), Ctx(), c.email);
    EXPECT_EQ(u.has_value(), c.found) << c.email;
    if (u) {
      EXPECT_EQ(u->ID, rix.ID) << c.email;
    }
    // Has to agree with the lookup above for the same address; 0 stands for no user, as no row is
    // expected to have that id.
    EXPECT_EQ(UserIDByGitAuthor(s(), Ctx(), c.email).value_or(0), c.found ? rix.ID : 0) << c.email;
  }
}

TEST_F(Users, ProfileLanguageAndStoredValuesAsRead) {
  User u = signIn(1, "rix");
  // Markup in the texts comes back as it was given, without escaping.
  ASSERT_TRUE(SetProfile(s(), Ctx(), u.ID, "Rix R.", "Builds <things>"));
  ASSERT_TRUE(SetLanguage(s(), Ctx(), u.ID, "  NL "));
  User read = *UserByID(s(), Ctx(), u.ID);
  EXPECT_EQ(read.DisplayName, "Rix R.");
  EXPECT_EQ(read.Bio, "Builds <things>");
  EXPECT_EQ(read.Language, "nl");
  ASSERT_TRUE(SetLanguage(s(), Ctx(), u.ID, "es"));
  // An unsupported language is accepted without an error and reads as "en". Setting "nl" first
  // makes the change visible.
  EXPECT_EQ(UserByID(s(), Ctx(), u.ID)->Language, "en");
  // Updates of an id without a row are no error.
  EXPECT_TRUE(SetProfile(s(), Ctx(), 999, "x", "y"));
  EXPECT_TRUE(SetLanguage(s(), Ctx(), 999, "de"));

  // Writes values that the functions above do not produce. An empty language reads as the default,
  // and a flag of 2 reads as false, even for this first user, who was an administrator until here.
  exec("UPDATE users SET language = '', auth_admin = 2, instance_admin = 2 WHERE id = ?", {u.ID});
  read = *UserByID(s(), Ctx(), u.ID);
  EXPECT_EQ(read.Language, "en");
  EXPECT_FALSE(read.AuthAdmin);
  EXPECT_FALSE(read.InstanceAdmin);
}

}  // namespace
}  // namespace wendrix::store
