// The space of the volume that holds a path, from the operating system's file-system
// statistics. Uses base.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace wendrix::diskusage {

struct Space {
  std::uint64_t free = 0;      // Bytes the program may still write.
  std::uint64_t total = 0;     // Bytes of the whole volume.
  std::uint64_t reserved = 0;  // Free bytes held back from the program (for the superuser).
};

// The system's failure (a missing path, say) is the error.
Result<Space> Usage(const std::string& path);

}  // namespace wendrix::diskusage
