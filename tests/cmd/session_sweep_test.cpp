// The background sweep of expired sign-in sessions that serve starts.
#include "cmd/session_sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/time.h"
#include "store/sessions.h"
#include "store/users.h"
#include "support/testutil.h"

namespace wendrix::cmd {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

TEST(SessionSweeper, RemovesExpiredSessionsUntilItsContextEnds) {
  testing::TempDir dir;
  auto st = store::Store::Open(dir.Sub("wendrix.db"), std::string(32, 'k'));
  ASSERT_TRUE(st) << st.error().Text();
  auto bg = base::Context::Background();
  auto user = store::UpsertUser(**st, bg, 1, "rix", "", false);
  ASSERT_TRUE(user);
  // Expiry lies an hour ahead for one session and a minute back for the other, so a slow run does
  // not change which of them is expired.
  std::int64_t now = base::Unix(base::Now());
  auto live = store::CreateSession(**st, bg, user->ID, "", base::FromUnix(now + 3600));
  auto old = store::CreateSession(**st, bg, user->ID, "", base::FromUnix(now - 60));
  ASSERT_TRUE(live && old);

  // The sink runs on the sweeper's thread, hence the lock. The mutex, text and logger are declared
  // before the thread so that they outlive it.
  std::mutex mu;
  std::string logged;
  base::Logger log([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged += line;
  });
  auto [ctx, cancel] = base::WithCancel(bg);
  std::jthread sweeper(
      [&, ctx = ctx] { SessionSweeper(**st, log, ctx, milliseconds(10), std::chrono::hours(1)); });
  EXPECT_TRUE(wendrix::testing::WaitFor([&] {
    auto found = store::SessionByID(**st, bg, old->ID);
    // Only "not found" counts as removal; another store error keeps the wait going.
    return !found && found.error().Is(store::ErrNotFound);
  }));
  EXPECT_TRUE(store::SessionByID(**st, bg, live->ID));
  // Cancelling must come before the join, which otherwise waits for the sweeper. The log is read
  // after the join because the session may be gone before its line is written.
  cancel();
  sweeper.join();  // Ends with its context, long before the next hourly sweep.
  std::lock_guard lock(mu);
  EXPECT_THAT(logged, HasSubstr("msg=\"expired sessions removed\" count=1"));
}

}  // namespace
}  // namespace wendrix::cmd
