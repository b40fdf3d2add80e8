// Browser sessions: the row keeps the id's SHA-256 and the provider's token sealed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts.h"
#include "base/crypto.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Runs browser sessions through creation, lookup, expiry change, deletion and purging against a
// store kept in a real database file. Callers hold the id in clear while the row is keyed by its
// digest, so raw SQL here hashes the id first. Tests that inspect or edit the file close the store
// beforehand, and those that go on with s() put a newly opened store in store_.
class Sessions : public testing::AccountTest {};

TEST_F(Sessions, CreateReadsBackWithTheUserAndStoresNoSecretInTheClear) {
  User rix = signIn(1, "rix");
  // Passing through Unix seconds drops the fraction of the current time, so the comparison with
  // ExpiresAt below is between whole seconds.
  auto expiry = base::FromUnix(base::Unix(base::Now()) + 3600);
  auto made = CreateSession(s(), Ctx(), rix.ID, "provider-access-token-42", expiry);
  ASSERT_TRUE(made) << made.error().Text();
  // An id has the same shape as a SHA-256 digest in hex, 64 digits, so a digest passed as an id
  // cannot be told apart by its form. The last check of this test covers that case.
  EXPECT_THAT(made->ID, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(made->CSRF, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(made->ID, made->CSRF);
  EXPECT_EQ(made->UserID, rix.ID);
  EXPECT_EQ(made->User.Username, "rix");
  EXPECT_EQ(made->AccessToken, "provider-access-token-42");
  EXPECT_EQ(made->ExpiresAt, expiry);

  // The row is found by the id's digest only; neither the id nor the token is in the file.
  EXPECT_EQ(one("SELECT id FROM sessions"), base::Sha256Hex(made->ID));
  ASSERT_TRUE(s().Close());
  // In WAL mode SQLite may hold recent pages in the -wal file, so both files are searched. Closing
  // the last connection normally removes that file, and a missing one then counts as empty.
  std::string bytes = testing::FileBytes(dir_.Sub("wendrix.db")) +
                      base::ReadFile(dir_.Sub("wendrix.db-wal")).value_or("");
  EXPECT_THAT(bytes, Not(HasSubstr(made->ID)));
  EXPECT_THAT(bytes, Not(HasSubstr("provider-access-token-42")));

  store_ = testing::MustOpen(dir_.Sub("wendrix.db"));
  auto read = SessionByID(s(), Ctx(), made->ID);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->ID, made->ID);
  EXPECT_EQ(read->AccessToken, "provider-access-token-42");
  EXPECT_EQ(read->CSRF, made->CSRF);
  EXPECT_EQ(read->User.ID, rix.ID);
  // The stored digest is no session id.
  EXPECT_TRUE(SessionByID(s(), Ctx(), base::Sha256Hex(made->ID)).error().Is(ErrNotFound));
}

TEST_F(Sessions, ExpiryMovesAndSigningOutDeletes) {
  User rix = signIn(1, "rix");
  auto made = CreateSession(s(), Ctx(), rix.ID, "", base::FromUnix(1'900'000'000));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->AccessToken, "");
  // One hour later than at creation: 1'900'003'600 - 1'900'000'000 = 3600 seconds.
  ASSERT_TRUE(UpdateSessionExpiry(s(), Ctx(), made->ID, base::FromUnix(1'900'003'600)));
  EXPECT_EQ(SessionByID(s(), Ctx(), made->ID)->ExpiresAt, base::FromUnix(1'900'003'600));
  // An expired session is still read; the web layer judges the time.
  ASSERT_TRUE(UpdateSessionExpiry(s(), Ctx(), made->ID, base::FromUnix(1000)));
  EXPECT_TRUE(SessionByID(s(), Ctx(), made->ID));

  // Updating or deleting an id that matches no row succeeds; of these calls only the lookup
  // reports ErrNotFound.
  EXPECT_TRUE(UpdateSessionExpiry(s(), Ctx(), "unknown", base::FromUnix(5)));
  EXPECT_TRUE(DeleteSession(s(), Ctx(), "unknown"));
  ASSERT_TRUE(DeleteSession(s(), Ctx(), made->ID));
  EXPECT_TRUE(SessionByID(s(), Ctx(), made->ID).error().Is(ErrNotFound));
}

TEST_F(Sessions, ASessionWhoseUserIsGoneIsNotFound) {
  User rix = signIn(1, "rix");
  auto made = CreateSession(s(), Ctx(), rix.ID, "t", base::FromUnix(1'900'000'000));
  ASSERT_TRUE(made);
  // Only a broken file lacks the user: the foreign key would remove the session with it.
  ASSERT_TRUE(s().Close());
  {
    // The inner block ends this second connection before the store opens the file again.
    SQLite::Database db(dir_.Sub("wendrix.db"), SQLite::OPEN_READWRITE);
    // SQLite keeps this setting per connection, and it must come before the DELETE, or the session
    // row would go along with its user and the lookup would have no orphan to meet.
    db.exec("PRAGMA foreign_keys=OFF; DELETE FROM users;");
  }
  store_ = testing::MustOpen(dir_.Sub("wendrix.db"));
  EXPECT_TRUE(SessionByID(s(), Ctx(), made->ID).error().Is(ErrNotFound));
}

TEST_F(Sessions, ATokenSealedUnderAnotherKeyReadsAsNone) {
  User rix = signIn(1, "rix");
  auto made = CreateSession(s(), Ctx(), rix.ID, "t", base::FromUnix(1'900'000'000));
  ASSERT_TRUE(made);
  ASSERT_TRUE(s().Close());
  // The row is still found under the other key, because the lookup uses a plain digest of the id.
  // Only the token depends on the key, and failing to unseal it gives an empty token, not an
  // error.
  auto other = Store::Open(dir_.Sub("wendrix.db"), std::string(32, 'z'));
  ASSERT_TRUE(other);
  auto read = SessionByID(*(*other), Ctx(), made->ID);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->AccessToken, "");
  EXPECT_EQ(read->User.ID, rix.ID);
}

TEST_F(Sessions, PurgingRemovesOnlySessionsThatSignNobodyIn) {
  User rix = signIn(1, "rix");
  std::int64_t now = base::Unix(base::Now());
  auto live = CreateSession(s(), Ctx(), rix.ID, "", base::FromUnix(now + 3600));
  auto expired = CreateSession(s(), Ctx(), rix.ID, "", base::FromUnix(now - 1));
  auto unset = CreateSession(s(), Ctx(), rix.ID, "", base::FromUnix(now + 60));
  ASSERT_TRUE(live && expired && unset);
  // Blanks the expiry behind the API's back. The row was created with 60 seconds left, so its
  // removal below can only come from the empty value.
  exec("UPDATE sessions SET expires_at = '' WHERE id = ?", {base::Sha256Hex(unset->ID)});

  auto removed = PurgeExpiredSessions(s(), Ctx());
  ASSERT_TRUE(removed) << removed.error().Text();
  // The two are the session that ended a second ago and the one without an expiry; the one with an
  // hour left stays.
  EXPECT_EQ(*removed, 2);
  EXPECT_TRUE(SessionByID(s(), Ctx(), live->ID));
  EXPECT_TRUE(SessionByID(s(), Ctx(), expired->ID).error().Is(ErrNotFound));
  EXPECT_TRUE(SessionByID(s(), Ctx(), unset->ID).error().Is(ErrNotFound));
  EXPECT_EQ(*PurgeExpiredSessions(s(), Ctx()), 0);
}

}  // namespace
}  // namespace wendrix::store
