/*
 * Tells whether a self-update is pending and lets an administrator force it, with files in the
 * state directory as the state shared with the updater. UpdateGate reads the status file and
 * leaves the judgement to gateFor, which works on its arguments alone; the start time it returns
 * doubles as the yes. countHeld and apiForceUpdate ask UpdateGate before they count or write
 * anything. A server without a state directory has no pending update and cannot be forced.
 */
#include "server/ci/update_gate.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "http/request.h"
#include "http/response.h"
#include "server/ci/ci_plan.h"
#include "server/core/api.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "store/ci/pipeline_status.h"
#include "update/update.h"

namespace wendrix::server {

namespace {

// The gate and updateMaxWaitSeconds both take the limit from here, so they agree on the fallback.
std::chrono::minutes maxWait(std::int64_t minutes) {
  return std::chrono::minutes(minutes > 0 ? minutes : 30);
}

}  // namespace

// With max_wait_min at 0 the limit is 30 + 30 = 60 minutes: a start exactly 60 minutes ago still
// counts, anything older does not. A time that does not parse counts as nothing pending.
std::optional<base::Time> gateFor(const update::Status& s, std::int64_t max_wait_min,
                                  base::Time now) {
  if (s.Result != "waiting" && s.Result != "running") return std::nullopt;
  auto start = base::ParseRFC3339(s.Time);
  if (!start) return std::nullopt;
  // A status the updater left behind stops holding pipelines at this limit; one from the
  // future holds them.
  if (now - *start > maxWait(max_wait_min) + std::chrono::minutes(30)) return std::nullopt;
  return *start;
}

std::optional<base::Time> UpdateGate(Server& srv) {
  if (srv.StateDir.empty()) return std::nullopt;
  auto s = update::ReadStatus(srv.StateDir);
  if (!s) return std::nullopt;
  return gateFor(*s, srv.Cfg.CI.UpdateMaxWaitMin, base::Now());
}

std::int64_t updateMaxWaitSeconds(Server& srv) {
  return std::chrono::seconds(maxWait(srv.Cfg.CI.UpdateMaxWaitMin)).count();
}

bool updateForced(Server& srv) {
  return !srv.StateDir.empty() && base::Exists(base::JoinPath(srv.StateDir, update::kForceFile));
}

Status setUpdateForce(Server& srv, bool on) {
  if (srv.StateDir.empty()) return Fail(Error("state-map ontbreekt"));
  const std::string path = base::JoinPath(srv.StateDir, update::kForceFile);
  if (on) return base::WriteFileAtomic(path, base::FormatRFC3339(base::Now()) + "\n", 0640);
  // ENOENT means the flag was already gone, so switching it off twice succeeds both times.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(base::SysError("remove", path, errno));
  return {};
}

std::int64_t countHeld(Server& srv, const base::Context& ctx) {
  // The gate is asked before the store, so no pipelines are read while no update is pending.
  if (!srv.Store || !UpdateGate(srv)) return 0;
  auto active = store::ActivePipelines(*srv.Store, ctx);
  if (!active) return 0;
  std::int64_t held = 0;
  for (const store::Pipeline& p : *active) held += HoldPipeline(srv, p) ? 1 : 0;
  return held;
}

void apiForceUpdate(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!apiUser(r).InstanceAdmin) return writeAPIErr(srv, w, r, forbidden());
  if (auto none = noBody(r); !none) return writeAPIErr(srv, w, r, none.error());
  // Refusing here keeps a request made while nothing is pending from leaving a flag file behind.
  if (!UpdateGate(srv))
    return writeAPIErr(srv, w, r, opError(409, Error::Localised("err.noUpdatePending")));
  if (auto set = setUpdateForce(srv, true); !set)
    return writeAPIErr(srv, w, r, opError(500, set.error()));
  writeJSON(w, 200, nlohmann::json{{"forced", true}});
}

}  // namespace wendrix::server
