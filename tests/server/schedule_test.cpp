#include "server/core/schedule.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "runner/fakeclock.h"
#include "support/testutil.h"

namespace wendrix::server {
namespace {

using std::chrono::milliseconds;
using FakeClock = runner::testing::FakeClock;

// Start times of the runs on the test's clock, relative to its reading when Every began.
class Runs {
 public:
  explicit Runs(FakeClock& clock) : clock_(clock), start_(clock.Now()) {}
  void Add() {
    std::lock_guard lock(mu_);
    at_.push_back(std::chrono::duration_cast<milliseconds>(clock_.Now() - start_));
  }
  std::vector<milliseconds> Get() {
    std::lock_guard lock(mu_);
    return at_;
  }
  std::size_t Size() { return Get().size(); }

 private:
  FakeClock& clock_;
  const FakeClock::TimePoint start_;
  std::mutex mu_;
  std::vector<milliseconds> at_;
};

// Waits until the loop has made n runs and waits on the clock again, so that the test's next
// move of the clock is one the loop sleeps through.
void settle(Runs& runs, FakeClock& clock, std::size_t n) {
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return runs.Size() >= n; }));
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return clock.Sleepers() == 1; }));
  EXPECT_EQ(runs.Size(), n) << "a run came early";
}

TEST(Every, FirstRunThenWholeIntervalsFromTheStart) {
  FakeClock clock;
  Runs runs(clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread loop([&, ctx = ctx] {
    Every(
        ctx, milliseconds(30), milliseconds(150), [&](const base::Context&) { runs.Add(); }, clock);
  });
  settle(runs, clock, 0);
  // In steps short of each due time, then onto it.
  for (auto [step, total] : {std::pair{20, 0}, {10, 1}, {100, 1}, {20, 2}, {149, 2}, {1, 3}}) {
    clock.Advance(milliseconds(step));
    settle(runs, clock, total);
  }
  cancel();
  loop.join();  // Returns once the context ends.
  EXPECT_EQ(runs.Get(),
            (std::vector<milliseconds>{milliseconds(30), milliseconds(150), milliseconds(300)}));
}

TEST(Every, TicksMissedDuringALongRunGiveOneRunNotACatchUp) {
  FakeClock clock;
  Runs runs(clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread loop([&, ctx = ctx] {
    Every(
        ctx, milliseconds(10), milliseconds(200),
        [&](const base::Context&) {
          runs.Add();
          if (runs.Size() == 1) clock.Advance(milliseconds(620));  // Spans 3 ticks.
        },
        clock);
  });
  settle(runs, clock, 0);
  clock.Advance(milliseconds(10));
  // The long run, then one run at once for the ticks it missed (at 200, 400 and 600 ms).
  settle(runs, clock, 2);
  // The next tick after the long run is at 800 ms: the third run waits for it.
  clock.Advance(milliseconds(169));
  settle(runs, clock, 2);
  clock.Advance(milliseconds(1));
  settle(runs, clock, 3);
  cancel();
  loop.join();
  EXPECT_EQ(runs.Get(),
            (std::vector<milliseconds>{milliseconds(10), milliseconds(630), milliseconds(800)}));
}

TEST(Every, EndsWhileWaiting) {
  FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool ran = false;
  std::jthread loop([&, ctx = ctx] {
    Every(
        ctx, std::chrono::hours(1), std::chrono::hours(2),
        [&](const base::Context&) { ran = true; }, clock);
  });
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return clock.Sleepers() == 1; }));
  cancel();
  loop.join();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace wendrix::server
