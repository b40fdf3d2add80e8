/*
 * Asks the system afresh on each call and caches nothing.
 */
#include "base/machine.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace wendrix::base {

std::int64_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  // sysconf and hardware_concurrency can both fail to give a count; max then yields 1.
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<std::int64_t>(n > 0 ? n : std::max(1u, std::thread::hardware_concurrency()));
}

std::uint64_t PhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the unsigned casts below would turn into a huge size.
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

}  // namespace wendrix::base
