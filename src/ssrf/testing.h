// The test seam of the guarded client: tests give it their own resolver and shorter time
// limits. No production code includes this header; the blocked ranges are the same.
#pragma once

#include <chrono>

#include "ssrf/ssrf.h"

namespace wendrix::ssrf::testing {

struct Policy {
  Lookup lookup;  // Absent: the system resolver.
  std::chrono::milliseconds timeout{kRequestLimit};
  std::chrono::milliseconds connect_timeout{5'000};
};

http::Client NewClient(const Policy& policy);

}  // namespace wendrix::ssrf::testing
