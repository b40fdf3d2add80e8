#include "base/slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

  auto waiter = std::async(std::launch::async,
                           [&] { return slots.Acquire(Context::Background(), 20s).has_value(); });
  std::this_thread::sleep_for(50ms);
  a.reset();  // Given back: the waiter takes it.
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(slots.InUse(), 1u);  // b; the waiter gave its slot back when its task ended.
}

TEST(Slots, WaitEndsWithTheContext) {
  Slots slots(1);
  auto held = slots.Acquire(Context::Background(), 0ms);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slots.Acquire(ctx, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  stopper.join();
}

}  // namespace
}  // namespace wendrix::base
