// What the machine gives the process: the processors it may run on and the physical memory.
#pragma once

#include <cstdint>

namespace wendrix::base {

// The logical processors the calling thread may run on (its CPU affinity, so a `taskset` or a
// container's cpuset counts), the online processors where that cannot be read; at least 1.
std::int64_t UsableProcessors();

// The machine's physical memory in bytes; 0 where it cannot be read.
std::uint64_t PhysicalMemory();

}  // namespace wendrix::base
