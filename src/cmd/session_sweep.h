// The background removal of expired sign-in sessions that serve starts. Uses store, server
// (the sweepers' schedule) and base.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/log.h"
#include "store/store.h"

namespace wendrix::cmd {

inline constexpr std::chrono::steady_clock::duration kSessionSweepFirst = std::chrono::minutes(1);
inline constexpr std::chrono::steady_clock::duration kSessionSweepEvery = std::chrono::hours(1);

// Removes expired sessions a while after the start and then at every interval, until the
// context ends. A failed sweep is logged as "session sweep" and the next one tries again.
void SessionSweeper(store::Store& st, base::Logger& log, const base::Context& ctx,
                    std::chrono::steady_clock::duration first = kSessionSweepFirst,
                    std::chrono::steady_clock::duration every = kSessionSweepEvery);

}  // namespace wendrix::cmd
