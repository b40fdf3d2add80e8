// Expiry of manual CI jobs nobody plays, on the web layer's side (stale_manual.cpp,
// admin_pipelines.cpp): the expiry a new pipeline causes, the sweeper's runs and their log
// lines, and the administration page "/admin/pipelines" and API rows for the installation's day
// count. The rules themselves are the store's (store/ci/stale_manual.h). Uses store, the page
// model and the API gateway.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "http/fwd.h"
#include "store/ci/stale_manual.h"

namespace wendrix::server {

class Server;

// After a new pipeline was opened (not a pipeline-file failure): the manual jobs of the older
// pipelines it supersedes expire. Failures are only logged ("stale manual").
void expireSuperseded(Server& srv, const base::Context& ctx, std::int64_t repo_id,
                      std::string_view ref, std::int64_t new_pipeline_id, base::Time now);

// One info line "stale manual expired" per report, with the repository as owner/name (its id
// when it cannot be read), pipeline, ref, jobs and reason. Nothing without a logger.
void logExpired(Server& srv, const base::Context& ctx,
                const std::vector<store::ExpiredManual>& expired);

// The sweeper serve starts: runs until the context ends.
void StaleManualSweeper(Server& srv, const base::Context& ctx);

// One run of the sweeper at the given time: the sweep, its error logged ("stale manual sweep"),
// and the log lines of whatever expired, also before a failure.
void sweepStaleManual(Server& srv, const base::Context& ctx, base::Time now);

// GET and POST "/admin/pipelines": the installation's day count, for administrators only.
// A saved value writes an "admin audit" line; a value that is no number from 0 to 3650 comes
// back as "stale.err.days".
void adminPipelines(Server& srv, http::ResponseWriter& w, http::Request& r);
void adminPipelinesSave(Server& srv, http::ResponseWriter& w, http::Request& r);

// The API rows, for installation administrators only (403 "err.forbidden"). GET and PUT
// "/api/v1/admin/pipelines/settings" answer {"stale_manual_days": n, "default": 7}; PUT reads
// {"stale_manual_days": n} (missing or null: 400 "err.json"; out of range: 400
// "stale.err.days"). POST "/api/v1/admin/pipelines/expire-stale" sweeps now and answers the
// reports as [{"project", "pipeline_id", "ref", "jobs", "reason"}].
void apiAdminPipelineSettings(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiAdminExpireStale(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
