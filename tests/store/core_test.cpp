// The store's shared routines, statement helpers and transactions.
#include "store/core.h"

#include <SQLiteCpp/Exception.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "base/time.h"
#include "support/testutil.h"
#include "support/threads.h"
#include "testdb.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::MustOpen;
using wendrix::testing::TempDir;

// Exercises the layers under the store: opening with a key, the routines for tokens, times and
// JSON, statements and their errors, transactions, the connection pool and the reuse of prepared
// statements. The routines are called directly, without a database; the other tests open a store
// on a file in a temporary directory. Calls on the store pick a connection themselves, while the
// last tests lease connections to fill the pool or to stay on a single one. Failures are mostly
// expected as returned errors, and after many of them a further query shows that the store still
// works.
TEST(Open, KeyMustBeExactly32BytesAndNothingIsCreatedOtherwise) {
  TempDir dir;
  // No key at all, and one byte on either side of the valid length.
  for (std::size_t n : {0u, 31u, 33u}) {
    auto s = Store::Open(dir.Sub("wendrix.db"), std::string(n, 'k'));
    ASSERT_FALSE(s) << n;
    EXPECT_EQ(s.error().Text(), "geheime sleutel moet 32 bytes zijn");
  }
  // The three refused calls left no file behind, so the key is checked before the database is
  // created.
  EXPECT_FALSE(base::Exists(dir.Sub("wendrix.db")));

  auto s = MustOpen(dir.Sub("wendrix.db"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->key(), testing::TestKey());
}

TEST(Routines, TokensAndIdentifiers) {
  auto a = newToken("wx_");
  auto b = newToken("wx_");
  ASSERT_TRUE(a && b);
  // Three characters of prefix plus 64 hex digits, which is 32 bytes, make 67.
  EXPECT_EQ(a->size(), 67u);
  EXPECT_THAT(*a, MatchesRegex("wx_[0-9a-f]{64}"));
  EXPECT_NE(*a, *b);
  EXPECT_THAT(*newToken("wxrr_"), MatchesRegex("wxrr_[0-9a-f]{64}"));

  auto id = randomID();
  ASSERT_TRUE(id);
  EXPECT_THAT(*id, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*id, *randomID());

  // The digest covers the whole token, prefix included.
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Hashing the same digits without the prefix gives another digest, so a token cannot match under
  // a different prefix.
  EXPECT_NE(hashToken("wx_" + a->substr(3)), hashToken(a->substr(3)));
}

TEST(Routines, InClauseKeepsTheOrderOfIds) {
  InClause in = inClause({4, 9, 2});
  EXPECT_EQ(in.placeholders, "?,?,?");
  // The arguments follow the order of the input, neither sorted nor deduplicated here, with one
  // placeholder for each.
  EXPECT_THAT(in.args, ElementsAre(Value(4), Value(9), Value(2)));
  EXPECT_EQ(inClause({5}).placeholders, "?");
}

TEST(Routines, StoredTimesAreUtcWholeSecondsWithZ) {
  using namespace std::chrono;
  // 12:30:45.678 at +02:00 is 10:30:45.678 UTC.
  auto t = sys_days{2026y / March / 1} + 10h + 30min + 45s + 678ms;
  // The fraction is cut off, not rounded: 45.678 seconds becomes 45, where rounding would give 46.
  EXPECT_EQ(timeText(t), "2026-03-01T10:30:45Z");
  auto parsed = base::ParseRFC3339("2026-03-01T12:30:45.678+02:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(timeText(*parsed), "2026-03-01T10:30:45Z");
  EXPECT_THAT(now(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));

  // Reading never fails on a bad time: NULL, empty and garbage are the zero time.
  Row row({Value(), Value(""), Value("gisteren"), Value("2026-03-01T10:30:45Z")});
  EXPECT_TRUE(base::IsZero(row.Time(0)));
  EXPECT_TRUE(base::IsZero(row.Time(1)));
  EXPECT_TRUE(base::IsZero(row.Time(2)));
  EXPECT_EQ(base::FormatRFC3339(row.Time(3)), "2026-03-01T10:30:45Z");
}

TEST(Routines, JsonNeverThrowsOnInvalidUtf8) {
  const std::string bad = "caf\xe9 \xff";
  std::string list;
  ASSERT_NO_THROW(list = stringListJSON({"ok", bad}));
  // Each byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD, and the text around it
  // is kept: \xe9 and \xff give one replacement each.
  EXPECT_EQ(list, "[\"ok\",\"caf\xEF\xBF\xBD \xEF\xBF\xBD\"]");
  EXPECT_THAT(stringListFromJSON(list), ElementsAre("ok", "caf\xEF\xBF\xBD \xEF\xBF\xBD"));

  std::string map;
  // Bad bytes in a key are replaced as well, so the entry survives under a changed key and the map
  // still has two entries.
  ASSERT_NO_THROW(map = stringMapJSON({{bad, "v"}, {"k", bad}}));
  auto back = stringMapFromJSON(map);
  EXPECT_EQ(back.at("k"), "caf\xEF\xBF\xBD \xEF\xBF\xBD");
  EXPECT_EQ(back.size(), 2u);

  EXPECT_EQ(stringListJSON({}), "[]");
  // Empty text, broken JSON, a list of numbers, an object, a bare string and a list with invalid
  // UTF-8 all read as an empty list, never as an error.
  for (const char* text : {"", "{", "[1,2]", "{\"a\":1}", "\"x\"", "[\"\xff\"]"}) {
    EXPECT_TRUE(stringListFromJSON(text).empty()) << text;
  }
  EXPECT_TRUE(stringMapFromJSON("[\"a\"]").empty());
}

// Opens a new store in its own directory for each test. Members are destroyed in reverse order, so
// store_ goes before dir_ and its file is no longer in use when the directory object ends; keep
// them declared in this order.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MustOpen(dir_.Sub("wendrix.db"));
    ASSERT_TRUE(store_);
  }
  // Returns the result unchecked, because some tests want the insert to fail. Both auth_id and
  // username must be unique.
  Result<ExecResult> AddUser(std::int64_t auth_id, std::string name) {
    return store_->Exec(Ctx(),
                        "INSERT INTO users (auth_id, username, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?)",
                        {auth_id, name, now(), now()});
  }
  std::int64_t Users() { return store_->QueryRow(Ctx(), "SELECT count(*) FROM users")->Int(0); }
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, RowsRoundTripEveryKindOfValue) {
  // The blob starts with a zero byte, so its length is given explicitly; built from the bare
  // literal the string would be empty.
  auto r = store_->Exec(
      Ctx(),
      "INSERT INTO secrets (scope_kind, scope_id, name, ciphertext, nonce, "
      "protected, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {"repo", 7, "TOKEN", Blob{std::string("\0\xff\x01", 3)}, Blob{"n"}, true, now()});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_GT(r->last_insert_id, 0);

  auto row = store_->QueryRow(
      Ctx(), "SELECT id, scope_id, ciphertext, protected, invisible, name, NULL FROM secrets");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Int(0), r->last_insert_id);
  EXPECT_EQ(row->Int(1), 7);
  EXPECT_EQ(row->Bytes(2), std::string("\0\xff\x01", 3));
  EXPECT_TRUE(row->Bool(3));
  // The insert does not name this column, so the flag read here is its default.
  EXPECT_FALSE(row->Bool(4));
  EXPECT_EQ(row->Text(5), "TOKEN");
  // A NULL and an empty string both read as "" through Text, and IsNull is what tells them apart.
  EXPECT_TRUE(row->IsNull(6));
  EXPECT_EQ(row->Text(6), "");

  // A flag counts as true only when it is exactly 1.
  auto flags = store_->QueryRow(Ctx(), "SELECT 2, '1', 1");
  EXPECT_FALSE(flags->Bool(0));
  // The text '1' is not the integer 1, so it does not count as true.
  EXPECT_FALSE(flags->Bool(1));
  EXPECT_TRUE(flags->Bool(2));
}

TEST_F(StoreTest, LookupsAnswerNotFoundAndListsStream) {
  auto none = store_->QueryRow(Ctx(), "SELECT id FROM users WHERE username = ?", {"nobody"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotFound));
  EXPECT_EQ(none.error().Text(), "niet gevonden");

  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(AddUser(i, "u" + std::to_string(i)));
  // Id 9 matches no user and is simply absent from the result. The rows follow ORDER BY, not the
  // order of the list, so u2 comes before u4.
  InClause in = inClause({4, 2, 9});
  auto rows = store_->Query(
      Ctx(), "SELECT username FROM users WHERE auth_id IN (" + in.placeholders + ") ORDER BY id",
      in.args);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Text(0), "u2");
  EXPECT_EQ((*rows)[1].Text(0), "u4");

  // An error from the callback stops the reading and comes back unchanged.
  const Error stop("genoeg");
  int seen = 0;
  // Five rows match, but the callback fails on the third, so a count of 3 shows that the remaining
  // two were never handed over.
  auto st = store_->Each(Ctx(), "SELECT id FROM users ORDER BY id", {}, [&](const Row&) -> Status {
    if (++seen == 3) return Fail(stop);
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(stop));
  EXPECT_EQ(seen, 3);
}

TEST_F(StoreTest, DatabaseFailuresBecomeErrors) {
  ASSERT_TRUE(AddUser(1, "ann"));
  struct Case {
    const char* name;
    Result<ExecResult> got;
    bool unique;
    const char* text;
  };
  // The statements run while the array is being filled, from top to bottom, so ann must already
  // exist. Two break a unique constraint and the other three fail in other ways, which
  // isUniqueViolation has to tell apart.
  Case cases[] = {
      {"same user name", AddUser(2, "ann"), true, "UNIQUE constraint failed: users.username"},
      {"same provider id", AddUser(1, "bob"), true, "UNIQUE constraint failed: users.auth_id"},
      {"missing parent",
       store_->Exec(Ctx(),
                    "INSERT INTO sessions (id, user_id, access_token, "
                    "expires_at, csrf, created_at) VALUES ('s', 99, '', '', "
                    "'', '')"),
       false, "FOREIGN KEY constraint failed"},
      {"bad statement", store_->Exec(Ctx(), "INSERT INTO nowhere VALUES (1)"), false,
       "no such table: nowhere"},
      {"argument count", store_->Exec(Ctx(), "SELECT ?, ?", {1}), false,
       "statement takes 2 arguments, 1 given"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_THAT(c.got.error().Text(), HasSubstr(c.text)) << c.name;
    EXPECT_EQ(isUniqueViolation(c.got.error()), c.unique) << c.name;
  }
  // Still only ann: none of the failed calls left a row.
  EXPECT_EQ(Users(), 1);
}

TEST_F(StoreTest, TransactionsCommitOrRollBackOnEveryWayOut) {
  // Success: both rows stay.
  auto ok = store_->Tx(Ctx(), [&](Conn& c) -> Status {
    // On failure TRY returns the error from the lambda, and an error returned from the lambda
    // makes Tx roll back.
    TRY(c.Exec(Ctx(),
               "INSERT INTO users (auth_id, username, created_at, updated_at) "
               "VALUES (1, 'ann', '', '')"));
    TRY(c.Exec(Ctx(),
               "INSERT INTO users (auth_id, username, created_at, updated_at) "
               "VALUES (2, 'bob', '', '')"));
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(Users(), 2);

  // A failing statement halfway: the first insert goes too.
  auto failed = store_->Tx(Ctx(), [&](Conn& c) -> Status {
    TRY(c.Exec(Ctx(),
               "INSERT INTO users (auth_id, username, created_at, updated_at) "
               "VALUES (3, 'cas', '', '')"));
    // The name ann is already taken, so this insert fails after cas went in. The count stays at 2
    // only if cas is undone too.
    TRY(c.Exec(Ctx(),
               "INSERT INTO users (auth_id, username, created_at, updated_at) "
               "VALUES (4, 'ann', '', '')"));
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(isUniqueViolation(failed.error()));
  EXPECT_EQ(Users(), 2);

  // An exception (a bug) rolls back as well, and the connection is fine afterwards.
  EXPECT_THROW((void)store_->Tx(Ctx(),
                                [&](Conn& c) -> Status {
                                  // The delete itself succeeds, so the two users counted
                                  // afterwards are back because of the rollback.
                                  TRY(c.Exec(Ctx(), "DELETE FROM users"));
                                  throw std::runtime_error("bug");
                                }),
               std::runtime_error);
  EXPECT_EQ(Users(), 2);

  // A value out of a transaction.
  auto id = store_->TxValue<std::int64_t>(Ctx(), [&](Conn& c) -> Result<std::int64_t> {
    auto r = TRY(c.Exec(Ctx(),
                        "INSERT INTO users (auth_id, username, created_at, updated_at) "
                        "VALUES (5, 'dee', '', '')"));
    // The id leaves the transaction as its result, and the lookup that follows finds the row by it
    // outside the transaction.
    return r.last_insert_id;
  });
  ASSERT_TRUE(id);
  EXPECT_EQ(store_->QueryRow(Ctx(), "SELECT username FROM users WHERE id = ?", {*id})->Text(0),
            "dee");

  // Nothing is left open on any pooled connection: all 8 can start a write at once in turn.
  for (int i = 0; i < Store::kMaxConnections; ++i) {
    EXPECT_TRUE(store_->Tx(Ctx(), [](Conn&) -> Status { return {}; }));
  }
}

TEST_F(StoreTest, WriteTransactionsTakeTheWriteLockAtTheStart) {
  // Before the transaction has written anything, another connection can no longer start a
  // write: the lock was taken by BEGIN IMMEDIATE, not at the first write.
  auto st = store_->Tx(Ctx(), [&](Conn& c) -> Status {
    // The transaction has only read so far. One begun without IMMEDIATE would not hold the write
    // lock at this point, and the second writer below would get in.
    TRY(c.QueryRow(Ctx(), "SELECT count(*) FROM users"));
    // A separate connection outside the pool, opened without a busy timeout, so its attempt fails
    // at once instead of waiting for a lock that this same thread holds.
    SQLite::Database other(dir_.Sub("wendrix.db"), SQLite::OPEN_READWRITE);
    try {
      other.exec("BEGIN IMMEDIATE");
      other.exec("ROLLBACK");
      ADD_FAILURE() << "a second writer got in";
    } catch (const SQLite::Exception& e) {
      EXPECT_THAT(e.what(), HasSubstr("locked"));
    }
    return {};
  });
  EXPECT_TRUE(st);
}

TEST_F(StoreTest, ContextEndsStatementsAndWaits) {
  auto [cancelled, cancel] = base::WithCancel(Ctx());
  // Cancelled before the call, so even a trivial query must report the cancellation instead of a
  // row.
  cancel();
  auto r = store_->QueryRow(cancelled, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));

  // A statement that would run for minutes stops at the deadline.
  auto [short_ctx, stop] = base::WithTimeout(Ctx(), std::chrono::milliseconds(100));
  // Counting to ten billion cannot finish within 100 ms, so the deadline has to interrupt a
  // statement that is already running; checking the context beforehand would not be enough.
  auto slow = store_->QueryRow(short_ctx,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < 10000000000) SELECT count(*) FROM n");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(base::ErrDeadlineExceeded)) << slow.error().Text();
  stop();
  EXPECT_TRUE(store_->QueryRow(Ctx(), "SELECT 1"));  // The connection is fine afterwards.
}

TEST_F(StoreTest, PoolHasAtMostEightConnections) {
  std::vector<Lease> leases;
  // The leases are kept in the vector because a lease that goes out of scope gives its connection
  // back, and the pool would never run empty.
  for (int i = 0; i < Store::kMaxConnections; ++i) {
    auto l = store_->Acquire(Ctx());
    ASSERT_TRUE(l);
    leases.push_back(std::move(*l));
  }
  // The deadline bounds the wait; without it the ninth Acquire would block forever, as nothing
  // returns a connection here.
  auto [ctx, stop] = base::WithTimeout(Ctx(), std::chrono::milliseconds(100));
  auto ninth = store_->Acquire(ctx);
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(ninth.error().Is(base::ErrDeadlineExceeded));
  stop();

  // A waiting caller gets the connection that comes back.
  std::thread back([&, tid = wendrix::testing::ThreadID()] {
    // Waits until the test's thread is blocked in the Acquire below, so the connection comes back
    // to a caller that is already waiting. Giving it back earlier would test nothing more than a
    // free connection.
    EXPECT_TRUE(wendrix::testing::WaitFor([&] { return wendrix::testing::ThreadBlocked(tid); }));
    // Destroying the last lease returns its connection. The test's thread leaves the vector alone
    // until after join, so the two do not touch it at the same time.
    leases.pop_back();
  });
  // This wait has no deadline and ends when the other thread gives up a lease.
  auto later = store_->Acquire(Ctx());
  back.join();
  EXPECT_TRUE(later);
}

TEST_F(StoreTest, ClosedStoreRefusesWork) {
  ASSERT_TRUE(store_->Close());
  auto r = store_->QueryRow(Ctx(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "database is closed");
  // Closing twice is allowed, and the second call reports success.
  EXPECT_TRUE(store_->Close());
}

// A connection keeps its prepared statements for their next run. Each run starts clean: new
// arguments, after a failed run, from inside a row callback of the same text, after a lookup
// that read one row of many, and beside more texts than the connection keeps; and no kept
// statement is left running (VACUUM refuses a connection with a statement in progress).
TEST_F(StoreTest, KeptStatementsRunAgainCleanly) {
  // One lease for the whole test keeps these statements on the same connection. Prepared
  // statements belong to a connection, so calls through the store could land on another one and
  // miss the reuse.
  auto lease = store_->Acquire(Ctx());
  ASSERT_TRUE(lease);
  Conn& c = **lease;
  const std::string insert =
      "INSERT INTO users (auth_id, username, created_at, updated_at) VALUES (?, ?, ?, ?)";
  auto add = [&](std::int64_t id, const std::string& name) {
    return c.Exec(Ctx(), insert, {id, name, now(), now()});
  };
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(add(i, "u" + std::to_string(i)));
  const std::string byName = "SELECT auth_id FROM users WHERE username = ?";
  // The second round uses the text again right after a lookup that found nothing, so an empty
  // result must leave the statement ready as well.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(c.QueryRow(Ctx(), byName, {"u2"})->Int(0), 2);
    EXPECT_EQ(c.QueryRow(Ctx(), byName, {"u3"})->Int(0), 3);
    EXPECT_TRUE(c.QueryRow(Ctx(), byName, {"nobody"}).error().Is(ErrNotFound));
  }
  // Calling without arguments is refused with an error; the "nobody" bound in the run before must
  // not be used again.
  EXPECT_EQ(c.QueryRow(Ctx(), byName, {}).error().Text(), "statement takes 1 arguments, 0 given");
  EXPECT_EQ(c.QueryRow(Ctx(), byName, {"u1"})->Int(0), 1) << "no binding lingers";

  // The insert fails while it runs, not while it is prepared, so the kept statement has to be
  // reset before add(4) can use it.
  auto dup = add(1, "u1");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(isUniqueViolation(dup.error()));
  EXPECT_TRUE(add(4, "u4")) << "the text runs again after a failed run";

  const std::string after = "SELECT username FROM users WHERE auth_id > ? ORDER BY auth_id";
  std::vector<std::string> seen;
  // The outer loop reads the four users above 0, and for each row the same text runs with 3, which
  // matches only u4, hence ":1" every time. If the inner query took over the statement in
  // progress, the outer loop would lose its place and its argument.
  ASSERT_TRUE(c.Each(Ctx(), after, {0}, [&](const Row& r) -> Status {
    auto inner = TRY(c.Query(Ctx(), after, {3}));
    seen.push_back(r.Text(0) + ":" + std::to_string(inner.size()));
    return {};
  }));
  EXPECT_THAT(seen, ElementsAre("u1:1", "u2:1", "u3:1", "u4:1"));

  // The lookup stops after the first of four rows, which leaves the statement unfinished unless it
  // is reset; the VACUUM below would then fail.
  EXPECT_EQ(c.QueryRow(Ctx(), after, {0})->Text(0), "u1") << "one row of four read";
  // Each number makes a different text, so 200 new statements compete with the kept ones. byName
  // must work afterwards, whether it was kept or has to be prepared again.
  for (int i = 0; i < 200; ++i) {
    auto row = c.QueryRow(Ctx(), "SELECT " + std::to_string(i));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Int(0), i);
  }
  EXPECT_EQ(c.QueryRow(Ctx(), byName, {"u4"})->Int(0), 4);
  auto vacuum = c.Exec(Ctx(), "VACUUM");
  EXPECT_TRUE(vacuum) << vacuum.error().Text();
  // The lease is still held, so this count runs on another connection of the pool. It sees u1 to
  // u4 and nothing from the failed duplicate.
  EXPECT_EQ(Users(), 4);
}

}  // namespace
}  // namespace wendrix::store
