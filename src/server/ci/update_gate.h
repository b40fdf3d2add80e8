// The update gate: while a requested self-update waits or runs (its status file says so, no
// older than the wait limit plus 30 minutes), pipelines created from the request on are held
// and shown as "waiting_for_update"; the same hold test keeps a pipeline back behind a running
// do-not-interrupt job of an older pipeline on its ref ("waiting_for_job"). An administrator
// may force the pending update through a flag file the updater reads. Nothing is kept in
// memory: every call reads the status file again. Uses update and store.
#pragma once

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/fwd.h"

namespace wendrix::update {
struct Status;
}

namespace wendrix::server {

class Server;

// The start of a pending update for the status at now, with the configured maximum wait in
// minutes (0 or less: 30); none when nothing is pending.
std::optional<base::Time> gateFor(const update::Status& s, std::int64_t max_wait_min,
                                  base::Time now);
// The same for the server's state directory and configuration, now.
std::optional<base::Time> UpdateGate(Server& srv);
// The maximum wait of the updater in seconds.
std::int64_t updateMaxWaitSeconds(Server& srv);

// Whether "update-force" exists; writes (with the time) or removes it.
bool updateForced(Server& srv);
Status setUpdateForce(Server& srv, bool on);

// The active pipelines the hold test holds while an update is pending; 0 otherwise.
std::int64_t countHeld(Server& srv, const base::Context& ctx);

// POST "/api/v1/admin/self-update/force": installation administrators force the pending
// update (200 {"forced": true}), 409 when none is pending.
void apiForceUpdate(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
