/*
 * Runs the store's purge of expired sessions on the schedule it is given and logs a run only when
 * it failed or removed something.
 */
#include "cmd/session_sweep.h"

#include "server/core/schedule.h"
#include "store/sessions.h"

namespace wendrix::cmd {

void SessionSweeper(store::Store& st, base::Logger& log, const base::Context& ctx,
                    std::chrono::steady_clock::duration first,
                    std::chrono::steady_clock::duration every) {
  server::Every(ctx, first, every, [&](const base::Context& c) {
    auto removed = store::PurgeExpiredSessions(st, c);
    if (!removed) {
      // A sweep cut short by shutdown is no failure.
      if (!c.Done()) log.Error("session sweep", {base::ErrAttr(removed.error())});
      return;
    }
    // A sweep that found nothing stays silent, so an idle server adds no line per interval.
    if (*removed > 0) log.Info("expired sessions removed", {{"count", *removed}});
  });
}

}  // namespace wendrix::cmd
