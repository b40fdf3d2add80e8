/*
 * Pins down a sliding-window limiter that lets an address through five times per 60 seconds, and
 * the helper that cuts the port off a remote address. The caller passes the time into allow(), so
 * the tests step through minutes without sleeping. Calls on one limiter build on each other, so
 * their order matters.
 */
#include "backup/limiter.h"

#include <gtest/gtest.h>

#include "http/request.h"

namespace wendrix::backup {
namespace {

using namespace std::chrono_literals;
using Clock = updateLimiter::Clock;

TEST(Limiter, Table) {
  // Each step is one attempt at a time (seconds after the start) from an address, and whether
  // it passes.
  struct Step {
    int at;
    std::string key;
    bool want;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The window slides per attempt: in the second case the attempt at 0 expires at 60, which frees
  // one slot, while the four made at 10 still count, so 61 is refused again.
  const Case kCases[] = {
      {"five pass, the sixth is refused",
       {{0, "a", true},
        {1, "a", true},
        {2, "a", true},
        {3, "a", true},
        {4, "a", true},
        {5, "a", false}}},
      {"a refusal is not counted and does not extend the wait",
       {{0, "a", true},
        {10, "a", true},
        {10, "a", true},
        {10, "a", true},
        {10, "a", true},
        {30, "a", false},
        {59, "a", false},
        {60, "a", true},
        {61, "a", false}}},
      {"exactly 60 seconds later the old attempt no longer counts",
       {{0, "a", true},
        {1, "a", true},
        {2, "a", true},
        {3, "a", true},
        {4, "a", true},
        {60, "a", true},
        {60, "a", false}}},
      {"addresses are counted apart",
       {{0, "a", true},
        {0, "a", true},
        {0, "a", true},
        {0, "a", true},
        {0, "a", true},
        {1, "b", true},
        {1, "a", false},
        {1, "b", true}}},
  };
  for (const auto& c : kCases) {
    // A fresh limiter per case, because the cases reuse address "a" from the same start time and
    // earlier counts would carry over.
    updateLimiter lim;
    const Clock::time_point start = Clock::time_point{} + 1000h;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(lim.allow(s.key, start + std::chrono::seconds(s.at)), s.want)
          << c.name << ", step " << i;
    }
  }
}

TEST(Limiter, InstancesNeverShareCounts) {
  updateLimiter keys, updates;
  const auto t = Clock::time_point{} + 5h;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(keys.allow("10.0.0.1", t));
  EXPECT_FALSE(keys.allow("10.0.0.1", t));
  EXPECT_TRUE(updates.allow("10.0.0.1", t));
}

TEST(Limiter, ForgetsIdleAddresses) {
  updateLimiter lim;
  const auto start = Clock::time_point{} + 10h;
  for (int i = 0; i < 100; ++i) lim.allow("10.0.0." + std::to_string(i), start);
  EXPECT_EQ(lim.Keys(), 100u);
  // Within the window they are all still remembered.
  lim.allow("other", start + 30s);
  EXPECT_EQ(lim.Keys(), 101u);
  // A minute on, only the recent ones remain.
  lim.allow("late", start + 61s);
  // At 61 seconds the hundred entries from the start have expired, while "other" is 31 seconds
  // old, which leaves it and "late".
  EXPECT_EQ(lim.Keys(), 2u);
  // And a forgotten address starts afresh.
  EXPECT_TRUE(lim.allow("10.0.0.1", start + 62s));
}

TEST(ClientIP, Cases) {
  struct Case {
    std::string in, want;
  };
  // Only a port is cut off: a bare IPv6 address keeps its colons, and brackets go only when a port
  // follows them.
  const Case kCases[] = {
      {"203.0.113.7:5000", "203.0.113.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"203.0.113.7", "203.0.113.7"},
      {"2001:db8::1", "2001:db8::1"},
      {"[::1]", "[::1]"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(clientIP(c.in), c.want) << c.in;
  auto r = http::Request::Make("GET", "/api/v1/backup/info");
  r.SetRemoteAddr("198.51.100.2:1234");
  EXPECT_EQ(clientIP(r), "198.51.100.2");
}

}  // namespace
}  // namespace wendrix::backup
