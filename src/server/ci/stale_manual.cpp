// The sweeper that expires manual CI jobs which waited too long, the expiry a new pipeline
// causes, and their log lines.
#include "server/ci/stale_manual.h"

#include <string>

#include "base/log.h"
#include "server/core/schedule.h"
#include "server/core/server.h"
#include "store/repos.h"

namespace wendrix::server {

void expireSuperseded(Server& srv, const base::Context& ctx, std::int64_t repo_id,
                      std::string_view ref, std::int64_t new_pipeline_id, base::Time now) {
  // The store fills this list beside its status, so what expired before a failure is still logged
  // below, after the error line.
  std::vector<store::ExpiredManual> expired;
  auto done =
      store::ExpireSupersededManual(*srv.Store, ctx, repo_id, ref, new_pipeline_id, now, expired);
  if (!done && srv.Log) srv.Log->Error("stale manual", {base::ErrAttr(done.error())});
  logExpired(srv, ctx, expired);
}

void logExpired(Server& srv, const base::Context& ctx,
                const std::vector<store::ExpiredManual>& expired) {
  // Leaving here also spares the repository lookups, which serve nothing but the log lines.
  if (!srv.Log) return;
  for (const store::ExpiredManual& e : expired) {
    // A failed lookup costs the line its readable name, not the report: repository 42 is then
    // logged as "42".
    auto repo = store::RepoByID(*srv.Store, ctx, e.RepoID);
    const std::string name = repo ? repo->FullPath() : std::to_string(e.RepoID);
    srv.Log->Info("stale manual expired", {{"repo", name},
                                           {"pipeline", e.PipelineID},
                                           {"ref", e.Ref},
                                           {"jobs", e.Jobs},
                                           {"reason", e.Reason}});
  }
}

void sweepStaleManual(Server& srv, const base::Context& ctx, base::Time now) {
  std::vector<store::ExpiredManual> expired;
  auto done = store::SweepStaleManual(*srv.Store, ctx, now, expired);
  if (!done && srv.Log) srv.Log->Error("stale manual sweep", {base::ErrAttr(done.error())});
  logExpired(srv, ctx, expired);
}

void StaleManualSweeper(Server& srv, const base::Context& ctx) {
  // The time is taken inside the callback, so each run measures age against its own moment and not
  // against the start of the sweeper. The callback holds srv by reference, so the server must
  // outlive this call.
  Every(ctx, std::chrono::seconds(60), std::chrono::hours(1),
        [&srv](const base::Context& c) { sweepStaleManual(srv, c, base::Now()); });
}

}  // namespace wendrix::server
