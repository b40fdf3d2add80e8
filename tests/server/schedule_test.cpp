#include "server/core/schedule.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace wendrix::server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Start times of the runs, relative to the moment Every was called.
class Runs {
 public:
  void Add(Clock::duration since) {
    std::lock_guard lock(mu_);
    at_.push_back(since);
  }
  std::vector<Clock::duration> Get() {
    std::lock_guard lock(mu_);
    return at_;
  }
  std::size_t Size() { return Get().size(); }

 private:
  std::mutex mu_;
  std::vector<Clock::duration> at_;
};

TEST(Every, FirstRunThenWholeIntervalsFromTheStart) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Runs runs;
  auto start = Clock::now();
  std::jthread loop([&, ctx = ctx] {
    Every(ctx, milliseconds(30), milliseconds(150),
          [&](const base::Context&) { runs.Add(Clock::now() - start); });
  });
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return runs.Size() >= 3; }));
  cancel();
  loop.join();  // Returns once the context ends.
  auto at = runs.Get();
  EXPECT_GE(at[0], milliseconds(30));
  EXPECT_GE(at[1], milliseconds(150));
  EXPECT_GE(at[2], milliseconds(300));
}

TEST(Every, TicksMissedDuringALongRunGiveOneRunNotACatchUp) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Runs runs;
  auto start = Clock::now();
  std::jthread loop([&, ctx = ctx] {
    Every(ctx, milliseconds(10), milliseconds(200), [&](const base::Context&) {
      runs.Add(Clock::now() - start);
      if (runs.Size() == 1) std::this_thread::sleep_for(milliseconds(620));  // Spans 3 ticks.
    });
  });
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return runs.Size() >= 3; }));
  cancel();
  loop.join();
  auto at = runs.Get();
  EXPECT_GE(at[1], milliseconds(620)) << "no run overlaps the long one";
  // The next tick after the long run is at 800 ms: the third run waits for it instead of
  // following the second at once.
  EXPECT_GE(at[2], milliseconds(800));
  EXPECT_GE(at[2] - at[1], milliseconds(60));
}

TEST(Every, EndsWhileWaiting) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool ran = false;
  std::jthread loop([&, ctx = ctx] {
    Every(ctx, std::chrono::hours(1), std::chrono::hours(2),
          [&](const base::Context&) { ran = true; });
  });
  cancel();
  loop.join();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace wendrix::server
