// Git maintenance: the background sweeper's schedule.
#include "base/time.h"
#include "server/schedule.h"
#include "server/server.h"
#include "server/sweepers.h"

namespace wendrix::server {

void GitMaintenanceSweeper(Server& srv, const base::Context& ctx) {
  auto every = config::ParseMaintenanceInterval(srv.Cfg.Git.MaintenanceInterval);
  if (!every) {
    if (srv.Log) srv.Log->Error("git maintenance", {base::ErrAttr(every.error())});
    return;
  }
  if (!every->enabled) {
    if (srv.Log) srv.Log->Info("git maintenance disabled");
    return;
  }
  auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(every->every);
  if (srv.Log)
    srv.Log->Info("git maintenance scheduled", {{"interval", base::FormatDuration(every->every)}});
  Every(ctx, std::chrono::minutes(2), interval, [](const base::Context&) {
    // FIXME: Run git maintenance over every repository (one run at a time, each repository
    // limited to 30 minutes) and keep the report for the administration API.
  });
}

}  // namespace wendrix::server
