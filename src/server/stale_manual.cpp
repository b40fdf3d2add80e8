// The sweeper that expires manual CI jobs which waited too long.
#include "server/schedule.h"
#include "server/server.h"
#include "server/sweepers.h"

namespace wendrix::server {

void StaleManualSweeper(Server& /*srv*/, const base::Context& ctx) {
  Every(ctx, std::chrono::seconds(60), std::chrono::hours(1), [](const base::Context&) {
    // FIXME: Expire the manual jobs that waited longer than their repository's day count and
    // log them; a failed sweep logs "stale manual sweep" with the error. Needs the CI job
    // store.
  });
}

}  // namespace wendrix::server
