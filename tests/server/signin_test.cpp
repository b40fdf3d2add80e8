// The sign-in's record of a person: what follows a user who takes a new name outside the
// database (the stored picture's address and the repositories folder).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "gitrepo/bare.h"
#include "server/people/login.h"
#include "site.h"
#include "store/store.h"
#include "store/users.h"
#include "support/testutil.h"

namespace wendrix::server {
namespace {

using store::User;

using testing::Ctx;

// Signs one account in under one name and then another, and checks that what hangs on the name
// outside the user's row moves along or that the rename is refused whole. SetUp opens a fresh
// database in a temporary folder, and the other helpers reach it through s(). The same auth_id
// with a different name is what makes a sign-in a rename; the storage path decides which
// repositories folder is concerned. Tests write repositories as plain files under that folder, so
// a HEAD file's content shows where it ended up.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir_.Sub("wendrix.db"), std::string(32, 'k'));
    ASSERT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);
  }

  store::Store& s() { return *store_; }

  // A failed sign-in is recorded without stopping the test and yields an empty User, so a test
  // that expects a refusal calls recordSignIn itself.
  User signIn(std::int64_t auth_id, const std::string& name, const std::string& avatar = "",
              bool auth_admin = false, const std::string& storage = "") {
    auto u = recordSignIn(s(), Ctx(), auth_id, name, avatar, auth_admin, storage);
    EXPECT_TRUE(u) << name << ": " << (u ? "" : u.error().Text());
    return u ? *u : User{};
  }

  // Failures come back as text, so a comparison prints them. count() and addGroup() pass the text
  // to std::stoll, which throws on "<no row>" or "error: ...".
  std::string one(const std::string& sql, const store::Args& args = {}) {
    auto r = s().QueryRow(Ctx(), sql, args);
    if (!r) return r.error().Is(store::ErrNotFound) ? "<no row>" : "error: " + r.error().Text();
    return r->Text(0);
  }
  std::int64_t count(const std::string& table) {
    return std::stoll(one("SELECT COUNT(*) FROM " + table));
  }
  // The ASSERT leaves only this helper; the calling test goes on after a failed statement.
  void exec(const std::string& sql, const store::Args& args = {}) {
    auto r = s().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  // The creator is the literal id 1, so a group can be added before anyone has signed in.
  std::int64_t addGroup(const std::string& path) {
    exec("INSERT INTO groups (name, path, created_by, created_at) VALUES (?, ?, 1, ?)",
         {path, path, "2026-01-01T00:00:00Z"});
    return std::stoll(one("SELECT id FROM groups WHERE path = ?", {path}));
  }
  void addPending(const std::string& kind, std::int64_t scope, const std::string& name,
                  const std::string& role) {
    exec("INSERT INTO pending_members (scope_kind, scope_id, username, role) VALUES (?, ?, ?, ?)",
         {kind, scope, name, role});
  }
  static std::string key(const Error& e) {
    auto l = e.AsLocalised();
    return l ? l->key : "plain: " + e.Text();
  }

  // Declared before store_, so it is destroyed after it: the database closes before its folder
  // goes.
  wendrix::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(SignIn, AStoredPictureFollowsARename) {
  User u = signIn(1, "rix");
  ASSERT_TRUE(store::SetUserAvatar(s(), Ctx(), u.ID, "/users/rix/avatar", "upload", "image/png"));
  // The sign-in offers a picture of its own; the uploaded one must win, with only the name in its
  // address changed.
  User renamed = signIn(1, "rixa", "https://a.example/x.png");
  EXPECT_EQ(renamed.Username, "rixa");
  EXPECT_EQ(renamed.AvatarURL, "/users/rixa/avatar");
}

TEST_F(SignIn, ARenameMovesTheRepositoriesFolder) {
  std::string storage = dir_.Sub("storage");
  signIn(1, "rix", "", false, storage);
  std::string repo = *gitrepo::Dir(storage, "rix", "garden");
  dir_.Write("storage/repos/rix/garden.git/HEAD", "ref: refs/heads/master\n");
  // Shows that gitrepo::Dir names the folder written by hand above.
  ASSERT_TRUE(base::Exists(repo + "/HEAD"));
  // A leftover empty folder of the new name is no obstacle.
  ASSERT_TRUE(base::MakeDirs(storage + "/repos/rixa", 0750));

  EXPECT_EQ(signIn(1, "rixa", "", false, storage).Username, "rixa");
  EXPECT_EQ(base::ReadFile(*gitrepo::Dir(storage, "rixa", "garden") + "/HEAD").value_or(""),
            "ref: refs/heads/master\n");
  EXPECT_FALSE(base::Exists(storage + "/repos/rix"));

  // Without repositories there is nothing to move.
  signIn(2, "ann", "", false, storage);
  EXPECT_EQ(signIn(2, "anne", "", false, storage).Username, "anne");
}

TEST_F(SignIn, ARenameThatCannotMoveTheFolderIsRefused) {
  std::string storage = dir_.Sub("storage");
  std::int64_t g = addGroup("team");
  User u = signIn(1, "rix", "", false, storage);
  dir_.Write("storage/repos/rix/garden.git/HEAD", "x");
  dir_.Write("storage/repos/rixa/stale.git/HEAD", "y");  // Never merged into.
  // An invitation waiting for the new name: the counts at the end show that the refused rename did
  // not claim it.
  addPending("group", g, "rixa", "reporter");

  auto renamed = recordSignIn(s(), Ctx(), 1, "rixa", "", false, storage);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(key(renamed.error()), "err.userMove");
  EXPECT_EQ(renamed.error().Text(),
            "cannot rename rix to rixa: their repositories could not be moved");
  EXPECT_EQ(store::UserByID(s(), Ctx(), u.ID)->Username, "rix");
  EXPECT_TRUE(base::Exists(storage + "/repos/rix/garden.git/HEAD"));
  EXPECT_EQ(base::ReadFile(storage + "/repos/rixa/stale.git/HEAD").value_or(""), "y");
  EXPECT_EQ(count("pending_members"), 1);
  EXPECT_EQ(count("group_members"), 0);
}

}  // namespace
}  // namespace wendrix::server
