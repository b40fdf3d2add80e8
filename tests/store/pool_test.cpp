// Many writers through the pool, and snapshots taken while they write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/core.h"
#include "testdb.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using testing::FileBytes;
using ::testing::HasSubstr;
using testing::MustOpen;
using testing::One;
using testing::SchemaText;
using wendrix::testing::TempDir;

// Checks that the store stays correct while many threads share it. One test mixes read-then-write
// transactions with single inserts and counts the results; the other takes snapshots while four
// writers insert pairs, then opens each copy and checks it by itself. Workers do not assert: they
// note failures in atomics or a locked list, which are checked after the joins.
constexpr int kThreads = 16;
constexpr int kWritesPerThread = 200;

TEST(Pool, SixteenThreadsWriteWithoutBusyErrors) {
  TempDir dir;
  auto store = MustOpen(dir.Sub("wendrix.db"));
  ASSERT_TRUE(store);
  // The counter row must exist first, because the transactions below only update it.
  ASSERT_TRUE(store->Exec(Ctx(), "INSERT INTO instance_settings (key, value) VALUES ('n', '0')"));

  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWritesPerThread; ++i) {
        Status st;
        // Even steps raise the shared counter and odd steps insert a row. The key of a row holds
        // thread and step, so no two inserts collide.
        if (i % 2 == 0) {
          // Read, then write in the same transaction: the pattern that fails on a lock upgrade
          // unless the transaction takes the write lock at its start.
          st = store->Tx(Ctx(), [&](Conn& c) -> Status {
            auto row =
                TRY(c.QueryRow(Ctx(), "SELECT value FROM instance_settings WHERE key = 'n'"));
            TRY(c.Exec(Ctx(), "UPDATE instance_settings SET value = ? WHERE key = 'n'",
                       {std::to_string(row.Int(0) + 1)}));
            return {};
          });
        } else {
          auto r =
              store->Exec(Ctx(), "INSERT INTO instance_settings (key, value) VALUES (?, 'row')",
                          {base::Sprintf("row %d %d", t, i)});
          if (!r) st = Fail(r.error());
        }
        if (!st) {
          ++failures;
          // The counter is atomic, but the list of texts is not and needs the lock.
          std::lock_guard lock(mu);
          errors.push_back(st.error().Text());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());

  // Each kind of write runs 16 * 200 / 2 = 1600 times. A lost update would leave the counter below
  // that, a lost insert the row count.
  const int half = kThreads * kWritesPerThread / 2;
  EXPECT_EQ(store->QueryRow(Ctx(), "SELECT value FROM instance_settings WHERE key = 'n'")->Int(0),
            half);
  EXPECT_EQ(
      store->QueryRow(Ctx(), "SELECT count(*) FROM instance_settings WHERE value = 'row'")->Int(0),
      half);
}

TEST(Pool, SnapshotIsConsistentWhileWritesGoOn) {
  TempDir dir;
  auto store = MustOpen(dir.Sub("wendrix.db"));
  ASSERT_TRUE(store);

  // Every transaction writes a pair of rows; a consistent copy never holds half a pair.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        // Gives each writer a range of a million keys: step 2 of thread 1 is 1000002. The letters
        // a and b then keep the two rows of a pair apart.
        const int key = t * 1000000 + i;
        auto st = store->Tx(Ctx(), [&](Conn& c) -> Status {
          TRY(c.Exec(Ctx(), "INSERT INTO instance_settings (key, value) VALUES (?, 'a')",
                     {"a" + std::to_string(key)}));
          TRY(c.Exec(Ctx(), "INSERT INTO instance_settings (key, value) VALUES (?, 'b')",
                     {"b" + std::to_string(key)}));
          return {};
        });
        if (st) {
          ++written;
        } else {
          ++failures;
        }
      }
    });
  }
  // Waits for 50 pairs, so that each snapshot has rows to copy.
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return written.load() >= 50; }));

  std::vector<std::string> copies;
  for (int i = 0; i < 3; ++i) {
    copies.push_back(dir.Sub("snap" + std::to_string(i) + ".db"));
    auto st = store->Snapshot(Ctx(), copies.back());
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Each writer finishes its current transaction before it sees the flag.
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);

  for (const auto& path : copies) {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(One(db, "PRAGMA integrity_check"), "ok");
    // The copies may differ in size, as they were taken at different moments, but within one copy
    // both halves must be equal in number.
    const std::string a = One(db, "SELECT count(*) FROM instance_settings WHERE value = 'a'");
    const std::string b = One(db, "SELECT count(*) FROM instance_settings WHERE value = 'b'");
    EXPECT_EQ(a, b) << path;
    EXPECT_NE(a, "0") << path;
    EXPECT_EQ(SchemaText(db), SchemaText(dir.Sub("wendrix.db")))
        << "every table and index comes along";
  }

  // The copy is never written over an existing file.
  const std::string before = FileBytes(copies.front());
  auto again = store->Snapshot(Ctx(), copies.front());
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(), HasSubstr("already exists"));
  // Compares inside EXPECT_TRUE, so a failure does not print two whole database files.
  EXPECT_TRUE(FileBytes(copies.front()) == before);
}

}  // namespace
}  // namespace wendrix::store
