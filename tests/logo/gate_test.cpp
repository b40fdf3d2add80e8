// The picture decode gate: its slots and its budget of bytes, the order of its turns, and the
// end of a wait with the caller's context.
#include "logo/gate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace wendrix::logo {
namespace {

using namespace std::chrono_literals;

base::Context background() { return base::Context::Background(); }

TEST(Gate, CountsSlotsAndBytes) {
  Gate gate(2, 100, 0ms);  // Never waits: a turn is there at once or not at all.
  auto a = gate.Enter(background(), 60);
  ASSERT_TRUE(a);
  EXPECT_EQ(gate.Held(), 60);
  EXPECT_EQ(gate.Running(), 1u);

  // Over the budget: no turn, told as busy.
  auto over = gate.Enter(background(), 41);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrBusy));
  EXPECT_EQ(over.error().Status(), 503);
  auto b = gate.Enter(background(), 40);
  ASSERT_TRUE(b);
  // Out of slots, although nothing more is asked of the budget.
  EXPECT_FALSE(gate.Enter(background(), 0));
  // More than the whole budget never fits, however long one waited.
  auto never = gate.Enter(background(), 101);
  ASSERT_FALSE(never);
  ASSERT_NE(never.error().AsLocalised(), nullptr);
  EXPECT_EQ(never.error().AsLocalised()->key, "err.logoBig");

  // A pass gives its share back once, also after it was moved.
  { Gate::Pass moved = std::move(*a); }
  EXPECT_EQ(gate.Held(), 40);
  EXPECT_EQ(gate.Running(), 1u);
  // A finished decode gives its slot back and keeps its bytes until the pass ends.
  b->LeavePlace();
  b->LeavePlace();
  EXPECT_EQ(gate.Running(), 0u);
  EXPECT_EQ(gate.Held(), 40);
  auto c = gate.Enter(background(), 60);
  ASSERT_TRUE(c);
  EXPECT_FALSE(gate.Enter(background(), 1));
  *b = Gate::Pass();
  *c = Gate::Pass();
  EXPECT_EQ(gate.Held(), 0);
  EXPECT_EQ(gate.Running(), 0u);
  EXPECT_TRUE(gate.Enter(background(), 100));
}

TEST(Gate, TurnsGoInTheOrderAsked) {
  Gate gate(4, 100, 1h);
  std::optional<Gate::Pass> first(*gate.Enter(background(), 60));
  std::mutex mu;
  std::vector<std::string> order;
  auto take = [&](std::string name, std::int64_t bytes) {
    auto pass = gate.Enter(background(), bytes);
    std::lock_guard lock(mu);
    order.push_back(pass ? name : "busy");
  };
  // The large one does not fit yet; the small one would, but it came later. Once the first
  // pass ends the large one goes in, and the small one, which does not fit beside it, only
  // after the large one's pass ended.
  std::thread large(take, "large", 80);
  ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == 1; }));
  std::thread small(take, "small", 30);
  ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == 2; }));
  first.reset();
  large.join();
  small.join();
  EXPECT_EQ(order, (std::vector<std::string>{"large", "small"}));
  EXPECT_EQ(gate.Held(), 0);
}

TEST(Gate, AnEndedContextEndsTheWait) {
  Gate gate(1, 100, 1h);
  auto full = gate.Enter(background(), 1);
  ASSERT_TRUE(full);
  auto [ctx, cancel] = base::WithCancel(background());
  std::optional<Result<Gate::Pass>> got;
  std::thread waiter([&, c = ctx] { got.emplace(gate.Enter(c, 1)); });
  ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == 1; }));
  cancel();
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(ErrBusy));
  EXPECT_EQ(gate.Waiting(), 0u);
  EXPECT_EQ(gate.Running(), 1u);
}

}  // namespace
}  // namespace wendrix::logo
