// Single-row lookups and inserts through the store's connection pool, from one thread and from
// several at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "store/core.h"
#include "store/store.h"

namespace wendrix::store {
namespace {

// One database for the whole program, with 10 000 users to look up.
struct Fixture {
  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp.
    dir = *base::MakeTempDir(tmp && *tmp ? tmp : "/tmp", "wendrix-bench-");
    store = std::move(*Store::Open(dir + "/wendrix.db", std::string(32, 'k')));
    // One transaction holds all the inserts, so filling the table costs one commit instead of
    // 10,000.
    auto ctx = base::Context::Background();
    (void)store->Tx(ctx, [&](Conn& c) -> Status {
      // The names run from user1 to user10000, the same range that BM_LookupByName cycles through.
      for (int i = 1; i <= kUsers; ++i) {
        TRY(c.Exec(ctx,
                   "INSERT INTO users (auth_id, username, created_at, updated_at) "
                   "VALUES (?, ?, ?, ?)",
                   {i, base::Sprintf("user%d", i), now(), now()}));
      }
      return {};
    });
  }
  ~Fixture() {
    // The store is closed before its folder is removed; left to the member's own destructor, it
    // would close only after this body had deleted the files under it.
    store.reset();
    (void)base::RemoveAll(dir);
  }
  static constexpr int kUsers = 10000;
  std::string dir;
  std::unique_ptr<Store> store;
};

// Keys of inserted rows stay unique across the benchmark's repeated runs.
std::atomic<std::int64_t> g_next{0};

Fixture& fixture() {
  // Built on the first call, whichever benchmark makes it; threads arriving together wait until
  // the one instance is filled, and all benchmarks then share it.
  static Fixture f;
  return f;
}

void BM_LookupById(benchmark::State& state) {
  Store& s = *fixture().store;
  auto ctx = base::Context::Background();
  // Spreads the threads over the table: thread 0 begins at id 1, thread 1 at 998, thread 7 at
  // 6980.
  std::int64_t id = state.thread_index() * 997;
  for (auto _ : state) {
    // Stays within 1 to kUsers: 9999 leads to 10000, and 10000 wraps to 1.
    id = id % Fixture::kUsers + 1;
    auto row = s.QueryRow(ctx, "SELECT id, username, created_at FROM users WHERE id = ?", {id});
    if (!row) state.SkipWithError(row.error().Text().c_str());
    benchmark::DoNotOptimize(row);
  }
}
// Wall-clock time is what counts here, since a thread waiting for a connection uses no CPU time.
BENCHMARK(BM_LookupById)->Threads(1)->Threads(8)->UseRealTime();

void BM_LookupByName(benchmark::State& state) {
  Store& s = *fixture().store;
  auto ctx = base::Context::Background();
  int i = state.thread_index() * 997;
  for (auto _ : state) {
    i = i % Fixture::kUsers + 1;
    // Formatting the name is part of the timed work.
    auto row =
        s.QueryRow(ctx, "SELECT id FROM users WHERE username = ?", {base::Sprintf("user%d", i)});
    if (!row) state.SkipWithError(row.error().Text().c_str());
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_LookupByName)->Threads(1)->Threads(8)->UseRealTime();

// Each insert commits on its own (durably), as a single-row write of a request does.
void BM_Insert(benchmark::State& state) {
  Store& s = *fixture().store;
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    // The counter is atomic, so threads inserting at once never draw the same key. The rows stay,
    // so the table grows as the runs go on.
    auto r = s.Exec(ctx, "INSERT INTO instance_settings (key, value) VALUES (?, ?)",
                    {base::Sprintf("row %d", g_next++), "v"});
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_Insert)->Threads(1)->Threads(8)->UseRealTime();

void BM_InsertInTransaction(benchmark::State& state) {
  Store& s = *fixture().store;
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    // Drawn once, so the lookup and the insert below use the same number.
    const std::int64_t n = g_next++;
    auto st = s.Tx(ctx, [&](Conn& c) -> Status {
      // A count gives one row even when no user matches, so only a failing query ends the
      // transaction here.
      TRY(c.QueryRow(ctx, "SELECT count(*) FROM users WHERE id = ?", {n % Fixture::kUsers + 1}));
      TRY(c.Exec(ctx, "INSERT INTO instance_settings (key, value) VALUES (?, ?)",
                 {base::Sprintf("row %d", n), "v"}));
      return {};
    });
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
}
BENCHMARK(BM_InsertInTransaction)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace wendrix::store
