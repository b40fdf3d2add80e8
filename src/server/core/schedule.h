// The timing of the server's sweepers: a first run a while after the start, and runs at every
// whole interval counted from the start (not from the end of the previous run).
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "runner/clock.h"

namespace wendrix::server {

// Calls run at start + first and at start + k * every (k = 1, 2, ...) until the context ends.
// Runs never overlap: ticks that fall while a run is busy are not saved up, except that one
// further run follows directly after a long run. The time is the clock's (tests move their
// own); the default never steps.
void Every(const base::Context& ctx, std::chrono::steady_clock::duration first,
           std::chrono::steady_clock::duration every,
           const std::function<void(const base::Context&)>& run,
           runner::Clock& clock = runner::SteadyClock());

}  // namespace wendrix::server
