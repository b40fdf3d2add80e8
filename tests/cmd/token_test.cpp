// token create against a real store: the person must have signed in; the token is printed
// once and only its digest is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "store/store.h"
#include "store/tokens.h"
#include "store/users.h"
#include "support/testutil.h"

namespace wendrix::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::RunWendrix;

// Each test gets its own folder with a configuration and a state folder that does not exist yet.
// The program itself makes the key and the database on its first run, so a test must call
// RunWendrix before signIn or column.
class TokenStore : public ::testing::Test {
 protected:
  std::string writeConfig() {
    return dir_.Write("c.yml", "base_url: http://127.0.0.1:8080\nstate_path: " + state() +
                                   "\nauth:\n  mode: dev\n");
  }
  std::string state() const { return dir_.Sub("state"); }
  std::string db() const { return dir_.Sub("state/wendrix.db"); }

  // What the sign-in of a person does to the store, done the way the server does it.
  void signIn(std::int64_t auth_id, const std::string& name) {
    // The store opens with the key that the program wrote, so a missing key here means that no run
    // came first.
    auto key = base::ReadFile(dir_.Sub("state/secret.key"));
    ASSERT_TRUE(key);
    auto s = store::Store::Open(db(), *key);
    ASSERT_TRUE(s) << s.error().Text();
    auto u = store::UpsertUser(**s, base::Context::Background(), auth_id, name, "", false);
    ASSERT_TRUE(u) << u.error().Text();
  }

  // Gives the first column of the first row. A failure comes back as text, so that the caller's
  // comparison fails with the cause in its message.
  std::string column(const std::string& sql) {
    auto s = store::Store::Open(db(), base::ReadFile(dir_.Sub("state/secret.key")).value_or(""));
    if (!s) return "open: " + s.error().Text();
    auto row = (*s)->QueryRow(base::Context::Background(), sql);
    return row ? row->Text(0) : "error: " + row.error().Text();
  }

  testing::TempDir dir_;
};

TEST_F(TokenStore, IssuesATokenOnceThePersonHasSignedIn) {
  std::string cfg = writeConfig();
  const std::vector<std::string> args = {"token",  "create", "--config", cfg,
                                         "--user", "Rix",    "--name",   "laptop"};
  // This first run fails on the unknown person, yet it must already have made the state folder,
  // the key and the database that the checks below look at.
  auto before = RunWendrix(args);
  EXPECT_EQ(before.exit_code, 1);
  EXPECT_EQ(before.err, "gebruiker Rix heeft nog niet aangemeld\n");
  EXPECT_EQ(before.out, "");
  auto info = base::Stat(state());
  ASSERT_TRUE(info && info->is_dir);
  // No right beyond 0750 may be set, though a strict umask may take some away: 0700 passes, while
  // 0755 leaves 0005 and fails.
  EXPECT_EQ(info->mode & 0777 & ~0750, 0u);
  auto key = base::Stat(dir_.Sub("state/secret.key"));
  ASSERT_TRUE(key && key->exists);
  EXPECT_EQ(key->size, 32);
  EXPECT_EQ(key->mode & 0777, 0600u);
  EXPECT_TRUE(base::Exists(db()));

  // The stored name is rix while the command asks for Rix, so the lookup must ignore case.
  signIn(42, "rix");
  auto issued = RunWendrix(args);
  EXPECT_EQ(issued.exit_code, 0) << issued.err;
  EXPECT_EQ(issued.err, "");
  ASSERT_THAT(issued.out, MatchesRegex("wx_[0-9a-f]{64}\n"));
  // Drops the line feed, which is not part of the token.
  std::string token = issued.out.substr(0, issued.out.size() - 1);

  EXPECT_EQ(column("SELECT token_hash FROM access_tokens"), base::Sha256Hex(token));
  // In SQL a null makes the whole joined text null, hence the ifnull for a token without an end
  // date. The stored prefix is the first 10 characters: wx_ and 7 hex digits.
  EXPECT_EQ(column("SELECT name || '|' || scopes || '|' || ifnull(expires_at, 'none') || '|' || "
                   "prefix FROM access_tokens"),
            "laptop|api|none|" + token.substr(0, 10));
  // Recent writes may still sit in the write-ahead log, so both files are searched for the
  // readable token. A log that is absent counts as empty.
  std::string bytes =
      base::ReadFile(db()).value_or("") + base::ReadFile(db() + "-wal").value_or("");
  EXPECT_THAT(bytes, Not(HasSubstr(token)));

  // The printed token is the person's.
  auto s = store::Store::Open(db(), base::ReadFile(dir_.Sub("state/secret.key")).value_or(""));
  ASSERT_TRUE(s);
  auto auth = store::AuthenticateToken(**s, base::Context::Background(), token);
  ASSERT_TRUE(auth) << auth.error().Text();
  EXPECT_EQ(auth->User.Username, "rix");
  EXPECT_EQ(auth->Token.Name, "laptop");
}

TEST_F(TokenStore, ABadNameIsRefusedWithTheStoreError) {
  std::string cfg = writeConfig();
  // Its result does not matter: the run is there to make the key and database that signIn needs.
  RunWendrix({"token", "create", "--config", cfg, "--user", "rix"});
  signIn(42, "rix");
  // An empty name, a name of blanks and one of 81 characters must all be refused.
  for (std::string name : {std::string(""), std::string("   "), std::string(81, 'n')}) {
    auto out = RunWendrix({"token", "create", "--config", cfg, "--user", "rix", "--name", name});
    EXPECT_EQ(out.exit_code, 1) << name;
    EXPECT_EQ(out.err, "give the token a name\n") << name;
    EXPECT_EQ(out.out, "") << name;
  }
  // None of the refused calls may have left a row behind.
  EXPECT_EQ(column("SELECT COUNT(*) FROM access_tokens"), "0");
  // The default name.
  auto out = RunWendrix({"token", "create", "--config", cfg, "--user", "rix"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(column("SELECT name FROM access_tokens"), "cli");
}

TEST_F(TokenStore, TwoFirstRunsAtOnceShareOneKey) {
  // Several rounds, each on a fresh folder, so that the two processes race for the key file.
  for (int round = 0; round < 4; ++round) {
    std::string folder = "round" + std::to_string(round);
    std::string st = dir_.Sub(folder + "/state");
    std::string cfg =
        dir_.Write(folder + "/c.yml",
                   "base_url: http://127.0.0.1:8080\nstate_path: " + st + "\nauth:\n  mode: dev\n");
    // Each thread writes its own Output, and both are read after the joins, so no lock is needed.
    base::Output a, b;
    std::thread first([&] {
      a = RunWendrix({"token", "create", "--config", cfg, "--user", "rix"});
    });
    std::thread second([&] {
      b = RunWendrix({"token", "create", "--config", cfg, "--user", "rix"});
    });
    first.join();
    second.join();
    // Both got as far as the user lookup: each had a 32-byte key and an open store.
    for (const auto* out : {&a, &b}) {
      // Exit code 1 with exactly this message is the good result here, as nobody has signed in. A
      // failure over the key or the database would give another text.
      EXPECT_EQ(out->exit_code, 1) << round;
      EXPECT_EQ(out->err, "gebruiker rix heeft nog niet aangemeld\n") << round;
    }
    auto key = base::ReadFile(st + "/secret.key");
    ASSERT_TRUE(key) << round;
    EXPECT_EQ(key->size(), 32u);
    // Nothing but the one key and the database is left behind.
    auto entries = base::ListDir(st);
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
      EXPECT_THAT(e, MatchesRegex("secret\\.key|wendrix\\.db(-wal|-shm)?")) << round;
    }
    // A later run keeps that key.
    RunWendrix({"token", "create", "--config", cfg, "--user", "rix"});
    // Compares the bytes, as a key made anew would also be 32 long.
    EXPECT_EQ(base::ReadFile(st + "/secret.key").value_or(""), *key) << round;
  }
}

}  // namespace
}  // namespace wendrix::cmd
