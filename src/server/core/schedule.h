// The timing of the server's sweepers: a first run a while after the start, and runs at every
// whole interval counted from the start (not from the end of the previous run).
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace wendrix::server {

// Calls run at start + first and at start + k * every (k = 1, 2, ...) until the context ends.
// Runs never overlap: ticks that fall while a run is busy are not saved up, except that one
// further run follows directly after a long run.
void Every(const base::Context& ctx, std::chrono::steady_clock::duration first,
           std::chrono::steady_clock::duration every,
           const std::function<void(const base::Context&)>& run);

}  // namespace wendrix::server
