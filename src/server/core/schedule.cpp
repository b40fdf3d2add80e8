#include "server/core/schedule.h"

#include <algorithm>

namespace wendrix::server {

void Every(const base::Context& ctx, std::chrono::steady_clock::duration first,
           std::chrono::steady_clock::duration every,
           const std::function<void(const base::Context&)>& run) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto once = start + first;
  bool oncePending = true;
  auto tick = start + every;
  for (;;) {
    auto wake = oncePending ? std::min(once, tick) : tick;
    if (!ctx.Sleep(wake - Clock::now())) return;
    // One event per round: a first run and a tick that fall together give two runs.
    if (oncePending && Clock::now() >= once) {
      oncePending = false;
    } else {
      tick += every;
    }
    run(ctx);
    if (ctx.Done()) return;
    // Ticks missed during the run collapse into one that is due at once.
    auto now = Clock::now();
    if (tick <= now) tick += (now - tick) / every * every;
  }
}

}  // namespace wendrix::server
