// What the machine gives the process.
#include "base/machine.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <thread>

namespace wendrix::base {
namespace {

// The processors counted are those the thread may run on, not the machine's: a thread pinned to
// one of them counts one.
TEST(Machine, CountsTheProcessorsOfTheAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableProcessors(), CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  std::int64_t pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0)
      pinned = UsableProcessors();
  }).join();
  EXPECT_EQ(pinned, 1);
}

TEST(Machine, ReadsThePhysicalMemory) { EXPECT_GT(PhysicalMemory(), std::uint64_t{0}); }

}  // namespace
}  // namespace wendrix::base
