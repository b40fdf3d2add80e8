#include "base/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/testutil.h"
#include "support/threads.h"

namespace wendrix::base {
namespace {

using namespace std::chrono_literals;

TEST(Slots, BoundsTheWorkAndHandsFreedSlotsToWaiters) {
  Slots slots(2);
  auto a = slots.Acquire(Context::Background(), 0ms);
  auto b = slots.Acquire(Context::Background(), 0ms);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(slots.InUse(), 2u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slots.Acquire(Context::Background(), 100ms)) << "a third slot";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  std::atomic<pid_t> tid{0};
  auto waiter = std::async(std::launch::async, [&] {
    tid = wendrix::testing::ThreadID();
    return slots.Acquire(Context::Background(), 20s).has_value();
  });
  // Given back once the waiter waits: the waiter takes it.
  ASSERT_TRUE(
      wendrix::testing::WaitFor([&] { return tid != 0 && wendrix::testing::ThreadBlocked(tid); }));
  a.reset();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(slots.InUse(), 1u);  // b; the waiter gave its slot back when its task ended.
}

TEST(Slots, WaitEndsWithTheContext) {
  Slots slots(1);
  auto held = slots.Acquire(Context::Background(), 0ms);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Ended while the caller waits.
  std::thread stopper([cancel = cancel, tid = wendrix::testing::ThreadID()] {
    EXPECT_TRUE(wendrix::testing::WaitFor([&] { return wendrix::testing::ThreadBlocked(tid); }));
    cancel();
  });
  // A wait of an hour: only the context can end it while the test runs.
  EXPECT_FALSE(slots.Acquire(ctx, std::chrono::hours(1)));
  stopper.join();
}

// One client address (the key) holds at most its share; the others still find room, and a
// slot that comes free goes to a waiter whose address is below its share.
TEST(Slots, OneKeyHoldsAtMostItsShare) {
  Slots slots(4, 2);
  auto a1 = slots.Acquire(Context::Background(), 0ms, "10.0.0.1");
  auto a2 = slots.Acquire(Context::Background(), 0ms, "10.0.0.1");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(slots.Acquire(Context::Background(), 0ms, "10.0.0.1")) << "over its share";
  auto b1 = slots.Acquire(Context::Background(), 0ms, "10.0.0.2");
  auto b2 = slots.Acquire(Context::Background(), 0ms, "10.0.0.2");
  ASSERT_TRUE(b1 && b2) << "the other address still finds room";
  EXPECT_EQ(slots.InUse(), 4u);
  EXPECT_EQ(slots.InUse("10.0.0.1"), 2u);
  EXPECT_FALSE(slots.Acquire(Context::Background(), 0ms)) << "the pool is full";

  auto first = std::async(std::launch::async, [&] {
    return slots.Acquire(Context::Background(), 20s, "10.0.0.1").has_value();
  });
  auto third = std::async(std::launch::async, [&] {
    return slots.Acquire(Context::Background(), 20s, "10.0.0.3").has_value();
  });
  b1.reset();
  ASSERT_TRUE(third.get()) << "the freed slot goes to the address below its share";
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(slots.InUse("10.0.0.1"), 2u);
  a1.reset();
  EXPECT_TRUE(first.get()) << "its own freed slot comes back to it";
  EXPECT_EQ(slots.InUse("10.0.0.3"), 0u) << "the waiter's lease ended with its task";
  EXPECT_EQ(FairShare(32), 8u);
  EXPECT_EQ(FairShare(2), 1u);
}

TEST(Throttle, OneReportPerIntervalWithTheCountHeldBack) {
  Throttle t(10s);
  auto t0 = Throttle::Clock::time_point{} + 100s;
  std::size_t held = 99;
  EXPECT_TRUE(t.Pass(t0, &held));
  EXPECT_EQ(held, 0u);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(t.Pass(t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(t.Pass(t0 + 9999ms));
  EXPECT_TRUE(t.Pass(t0 + 10s, &held));
  EXPECT_EQ(held, 6u);
  EXPECT_FALSE(t.Pass(t0 + 19s, &held));
  EXPECT_TRUE(t.Pass(t0 + 60s, &held));
  EXPECT_EQ(held, 1u);
}

}  // namespace
}  // namespace wendrix::base
