// The gate of costly work: its bound on places, the order of its turns (round the shares), a
// waiter whose context ends leaving the line (and letting the one behind it go), and the refusal
// of a wait that ran out.
#include "base/gate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace wendrix::base {
namespace {

using namespace std::chrono_literals;

TEST(Gate, TurnsGoInOrderAndNeverPastThePlaces) {
  Gate gate(2, INT64_MAX, 1h);
  std::optional<Gate::Pass> a = gate.Enter(Context::Background());
  std::optional<Gate::Pass> b = gate.Enter(Context::Background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(gate.Running(), 2u);

  std::mutex mu;
  std::vector<std::string> order;
  std::vector<Gate::Pass> held;  // Guarded by mu: the passes of the waiters, once in.
  auto wait = [&](std::string name) {
    auto pass = gate.Enter(Context::Background());
    std::lock_guard lock(mu);
    order.push_back(pass ? name : "refused");
    if (pass) held.push_back(std::move(*pass));
  };
  std::vector<std::thread> waiters;
  for (const char* name : {"first", "second", "third"}) {
    waiters.emplace_back(wait, name);
    const std::size_t in_line = waiters.size();
    ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == in_line; }));
  }
  // One place comes free: the first waiter takes it, and the others still wait, as two places
  // are taken again.
  a.reset();
  ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == 2; }));
  EXPECT_EQ(gate.Running(), 2u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, std::vector<std::string>{"first"});
  }
  b.reset();
  ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    held.clear();
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  held.clear();
  EXPECT_EQ(gate.Running(), 0u);
}

// Turns go round the shares: with the one place held by share "a", the callers that came as
// a, a, b, c, b are let in as b, c, a, b, a; a later caller of a share that just had its turn
// goes behind those of the others. Callers of no share go in the order they came.
TEST(Gate, TurnsGoRoundTheShares) {
  struct Case {
    std::string name;
    std::vector<std::string> came;  // The shares of the waiters, in the order they came.
    std::vector<std::string> want;  // The order of their turns.
  };
  const Case kCases[] = {
      {"round the shares", {"a", "a", "b", "c", "b"}, {"b", "c", "a", "b", "a"}},
      {"one share", {"", "", ""}, {"", "", ""}},
      {"each its own", {"c", "b", "d"}, {"c", "b", "d"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Gate gate(1, INT64_MAX, 1h);
    std::optional<Gate::Pass> holder = gate.Enter(Context::Background(), 0, "a");
    ASSERT_TRUE(holder);
    std::mutex mu;
    std::vector<std::string> order;
    std::optional<Gate::Pass> current;  // Guarded by mu: the pass of the waiter let in last.
    std::vector<std::thread> waiters;
    for (const std::string& share : c.came) {
      waiters.emplace_back([&, share] {
        auto pass = gate.Enter(Context::Background(), 0, share);
        std::lock_guard lock(mu);
        order.push_back(pass ? share : "refused");
        current = std::move(pass);
      });
      const std::size_t in_line = waiters.size();
      ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == in_line; }));
    }
    holder.reset();
    for (std::size_t turn = 1; turn <= c.came.size(); ++turn) {
      ASSERT_TRUE(testing::WaitFor([&] {
        std::lock_guard lock(mu);
        return order.size() == turn;
      }));
      std::lock_guard lock(mu);
      current.reset();
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, c.want);
    EXPECT_EQ(gate.Running(), 0u);
  }
}

TEST(Gate, AWaiterWhoseContextEndsLeavesTheLine) {
  Gate gate(1, INT64_MAX, 1h);
  std::optional<Gate::Pass> full = gate.Enter(Context::Background());
  ASSERT_TRUE(full);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<bool> first_got, second_got;
  std::thread first([&, c = ctx] { first_got = gate.Enter(c).has_value(); });
  ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == 1; }));
  std::thread second([&] { second_got = gate.Enter(Context::Background()).has_value(); });
  ASSERT_TRUE(testing::WaitFor([&] { return gate.Waiting() == 2; }));
  // The first in line goes away: the second still waits for the place, now at the head.
  cancel();
  first.join();
  EXPECT_EQ(first_got, false);
  EXPECT_EQ(gate.Waiting(), 1u);
  full.reset();
  second.join();
  EXPECT_EQ(second_got, true);
  EXPECT_EQ(gate.Waiting(), 0u);
  EXPECT_EQ(gate.Running(), 0u);
}

TEST(Gate, AWaitThatRunsOutIsRefused) {
  Gate gate(1, 100, 50ms);
  std::optional<Gate::Pass> full = gate.Enter(Context::Background(), 10);
  ASSERT_TRUE(full);
  EXPECT_FALSE(gate.Enter(Context::Background()));
  EXPECT_EQ(gate.Waiting(), 0u);
  // Units beyond the whole budget never fit: refused at once.
  full.reset();
  EXPECT_FALSE(gate.Enter(Context::Background(), 101));
  EXPECT_TRUE(gate.Enter(Context::Background(), 100));
  // A context whose deadline comes first ends the wait there.
  full = gate.Enter(Context::Background());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
  EXPECT_FALSE(gate.Enter(ctx));
  cancel();
}

}  // namespace
}  // namespace wendrix::base
