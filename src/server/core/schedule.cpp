#include "server/core/schedule.h"

#include <algorithm>

namespace wendrix::server {

void Every(const base::Context& ctx, std::chrono::steady_clock::duration first,
           std::chrono::steady_clock::duration every,
           const std::function<void(const base::Context&)>& run, runner::Clock& clock) {
  const auto start = clock.Now();
  auto once = start + first;
  bool oncePending = true;
  auto tick = start + every;
  for (;;) {
    auto wake = oncePending ? std::min(once, tick) : tick;
    if (!clock.Sleep(ctx, wake - clock.Now())) return;
    // One event per round: a first run and a tick that fall together give two runs.
    if (oncePending && clock.Now() >= once) {
      oncePending = false;
    } else {
      tick += every;
    }
    run(ctx);
    if (ctx.Done()) return;
    // Ticks missed during the run collapse into one that is due at once.
    auto now = clock.Now();
    if (tick <= now) tick += (now - tick) / every * every;
  }
}

}  // namespace wendrix::server
