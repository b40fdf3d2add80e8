// Personal access tokens: issuing, listing, revoking and authenticating.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts.h"
#include "base/crypto.h"
#include "store/core.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Runs the token functions against a store opened for the test and compares three views of a
// token: the value the call returns, the row read back by SQL, and the answer of a later
// authentication or listing. The plain token exists just in the issuing call's result, so a test
// has to keep that result to authenticate with it later. Two accounts are signed in before a test
// body runs, which lets the ownership checks set one user against the other.
class Tokens : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    rix_ = signIn(1, "rix");
    ann_ = signIn(2, "ann");
  }
  // A zero `expires` asks for a token without an end. A failed call is recorded but does not stop
  // the test: the caller then goes on with an empty token and a default Info.
  IssuedToken issue(std::int64_t user, const std::string& name, const std::string& scopes = "",
                    base::Time expires = {}) {
    auto t = IssueToken(s(), Ctx(), user, TokenRequest{name, scopes, expires});
    EXPECT_TRUE(t) << (t ? "" : t.error().Text());
    return t ? *t : IssuedToken{};
  }
  // Going through whole Unix seconds drops any fraction, so an expiry read back from its text
  // column can be compared for equality with the issued one.
  static base::Time inSeconds(std::int64_t n) {
    return base::FromUnix(base::Unix(base::Now()) + n);
  }
  User rix_, ann_;
};

TEST_F(Tokens, IssuedTokenIsShownOnceAndStoredAsItsDigest) {
  IssuedToken t = issue(rix_.ID, "  laptop ");
  EXPECT_THAT(t.Token, MatchesRegex("wx_[0-9a-f]{64}"));
  // The prefix is "wx_" and the first 7 hex digits, 10 of the 67 characters.
  EXPECT_EQ(t.Info.Prefix, t.Token.substr(0, 10));
  EXPECT_EQ(t.Info.Name, "laptop");
  EXPECT_EQ(t.Info.Scopes, "api");
  EXPECT_TRUE(base::IsZero(t.Info.ExpiresAt));
  EXPECT_TRUE(base::IsZero(t.Info.LastUsedAt));
  EXPECT_FALSE(base::IsZero(t.Info.CreatedAt));

  // These queries need no WHERE because the table holds a single row so far; from the second token
  // on, the row is picked by id.
  EXPECT_EQ(one("SELECT token_hash FROM access_tokens"), base::Sha256Hex(t.Token));
  EXPECT_EQ(one("SELECT prefix FROM access_tokens"), t.Token.substr(0, 10));
  EXPECT_EQ(one("SELECT scopes FROM access_tokens"), "api");
  EXPECT_EQ(one("SELECT expires_at FROM access_tokens"), "NULL");
  // Dumps the tables through a second, read-only connection, so a plain token stored in another
  // table or column would be found as well.
  EXPECT_THAT(testing::DataText(dir_.Sub("wendrix.db")), Not(HasSubstr(t.Token)));

  IssuedToken scoped = issue(rix_.ID, "ci", " read_api,read_repository ", inSeconds(3600));
  EXPECT_EQ(scoped.Info.Scopes, "read_api,read_repository");
  EXPECT_EQ(one("SELECT expires_at FROM access_tokens WHERE id = ?", {scoped.Info.ID}),
            base::FormatRFC3339(scoped.Info.ExpiresAt));

  auto plain = CreateToken(s(), Ctx(), ann_.ID, "cli");
  ASSERT_TRUE(plain);
  EXPECT_EQ(AuthenticateToken(s(), Ctx(), *plain)->User.ID, ann_.ID);
}

TEST_F(Tokens, RefusedRequestsStoreNothing) {
  struct Case {
    std::string name;
    TokenRequest req;
    std::string key;
  };
  std::string three_bytes;
  for (int i = 0; i < 27; ++i) three_bytes += "\xE2\x82\xAC";  // 81 bytes, 27 characters.
  // The name limit counts bytes: 27 characters of 3 bytes make 81 and are refused, although 27 is
  // far below 80. An expiry has to lie after the moment of the call, so the present moment is
  // refused too.
  const Case kCases[] = {
      {"empty name", {"", "", {}}, "err.tokenNeedsName"},
      {"blank name", {"   ", "", {}}, "err.tokenNeedsName"},
      {"81 bytes", {std::string(81, 'n'), "", {}}, "err.tokenNeedsName"},
      {"27 three-byte characters", {three_bytes, "", {}}, "err.tokenNeedsName"},
      {"expiry now", {"n", "", base::Now()}, "err.tokenExpired"},
      {"expiry past", {"n", "", inSeconds(-60)}, "err.tokenExpired"},
  };
  for (const auto& c : kCases) {
    auto t = IssueToken(s(), Ctx(), rix_.ID, c.req);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(key(t.error()), c.key) << c.name;
  }
  // Must come before the accepted token below, which adds a row.
  EXPECT_EQ(count("access_tokens"), 0);
  auto bad = IssueToken(s(), Ctx(), rix_.ID, TokenRequest{"", "", {}});
  EXPECT_EQ(bad.error().Text(), "give the token a name");

  // The longest name that is accepted, one byte below the refused case.
  EXPECT_EQ(issue(rix_.ID, std::string(80, 'n')).Info.Name.size(), 80u);
}

TEST_F(Tokens, AuthenticationStampsLastUseAndRefusesExpiredTokens) {
  IssuedToken t = issue(rix_.ID, "laptop", "read_api", inSeconds(3600));
  auto auth = AuthenticateToken(s(), Ctx(), t.Token);
  ASSERT_TRUE(auth) << auth.error().Text();
  EXPECT_EQ(auth->User.ID, rix_.ID);
  EXPECT_EQ(auth->Token.ID, t.Info.ID);
  EXPECT_EQ(auth->Token.Scopes, "read_api");
  EXPECT_EQ(auth->Token.ExpiresAt, t.Info.ExpiresAt);
  // The answer shows the row as it stood before this use, so a first authentication reports no
  // earlier one; the new stamp appears in the listing.
  EXPECT_TRUE(base::IsZero(auth->Token.LastUsedAt));
  EXPECT_EQ(UserByToken(s(), Ctx(), t.Token)->ID, rix_.ID);
  auto listed = ListTokens(s(), Ctx(), rix_.ID);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Allows five seconds for a slow run. A stamp that was never written would be off by far more.
  EXPECT_LE(base::Unix(base::Now()) - base::Unix(listed->front().LastUsedAt), 5);

  // Plants a recognisable last use together with an expiry one second ago, so the check below can
  // tell that a refused authentication leaves the stamp alone.
  exec("UPDATE access_tokens SET expires_at = ?, last_used_at = '2026-01-01T00:00:00Z'",
       {base::FormatRFC3339(inSeconds(-1))});
  auto expired = AuthenticateToken(s(), Ctx(), t.Token);
  ASSERT_FALSE(expired);
  EXPECT_EQ(key(expired.error()), "err.tokenExpired");
  EXPECT_EQ(one("SELECT last_used_at FROM access_tokens"), "2026-01-01T00:00:00Z");
  // Still listed.
  EXPECT_EQ(ListTokens(s(), Ctx(), rix_.ID)->size(), 1u);
}

TEST_F(Tokens, OnlyKnownPersonalTokensAuthenticate) {
  IssuedToken t = issue(rix_.ID, "laptop");
  // A job token never reaches the table, even when a row carries its digest.
  std::string job = "wxj_" + std::string(64, 'a');
  // With this row a lookup by digest alone would succeed, so the refusal has to come from the form
  // of the token.
  exec(
      "INSERT INTO access_tokens (user_id, name, token_hash, prefix, created_at) "
      "VALUES (?, 'odd', ?, 'wxj_aaaaaa', '2026-01-01T00:00:00Z')",
      {rix_.ID, hashToken(job)});
  // A valid token has 67 characters: the cut one has 66, the extended one 68, and the upper-case
  // prefix shows that case counts.
  for (std::string bad : {job, std::string("wxr_") + std::string(64, 'a'), std::string(""),
                          t.Token.substr(0, 66), "WX_" + t.Token.substr(3), t.Token + "0"}) {
    auto a = AuthenticateToken(s(), Ctx(), bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_TRUE(a.error().Is(ErrNotFound)) << bad;
  }
  // A token whose owner is gone is refused with the owner lookup's answer.
  auto lease = s().Acquire(Ctx());
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->ExecScript("PRAGMA foreign_keys=OFF; DELETE FROM users WHERE id = " +
                                   std::to_string(rix_.ID)));
  ASSERT_TRUE((*lease)->ExecScript("PRAGMA foreign_keys=ON"));
  EXPECT_TRUE(AuthenticateToken(s(), Ctx(), t.Token).error().Is(ErrNotFound));
}

TEST_F(Tokens, ListNewestFirstAndDeleteOnlyOwnTokens) {
  issue(rix_.ID, "a");
  IssuedToken b = issue(rix_.ID, "b");
  IssuedToken c = issue(rix_.ID, "c");
  issue(ann_.ID, "other");
  auto list = ListTokens(s(), Ctx(), rix_.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "c");
  EXPECT_EQ((*list)[1].Name, "b");
  EXPECT_EQ((*list)[2].Name, "a");
  EXPECT_EQ((*list)[0].Prefix, c.Info.Prefix);

  // Another user's token gets the same answer as an id that does not exist, and the token goes on
  // working for its owner.
  EXPECT_TRUE(DeleteToken(s(), Ctx(), ann_.ID, b.Info.ID).error().Is(ErrNotFound));
  EXPECT_TRUE(AuthenticateToken(s(), Ctx(), b.Token));
  EXPECT_TRUE(DeleteToken(s(), Ctx(), rix_.ID, 9999).error().Is(ErrNotFound));
  ASSERT_TRUE(DeleteToken(s(), Ctx(), rix_.ID, b.Info.ID));
  EXPECT_TRUE(AuthenticateToken(s(), Ctx(), b.Token).error().Is(ErrNotFound));
  EXPECT_EQ(ListTokens(s(), Ctx(), rix_.ID)->size(), 2u);
}

}  // namespace
}  // namespace wendrix::store
