// The self-update endpoints on "/api/v1/admin/self-update", guarded by the shared token of
// "WENDRIX_UPDATE_TOKEN" rather than by accounts and absent (404) without it: POST asks for an
// update (the request and status files, then the updater's unit), GET reports what the
// updater waits on. Wrong tokens and every POST count in a limiter of their own, five per
// address a minute; the right token's GET never does. The starter of the updater is the
// area's state, so tests hand in their own. Uses update and the update gate.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "backup/limiter.h"
#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"

namespace wendrix::server {

class Server;

struct UpdateArea {
  backup::updateLimiter Limiter;
  // Held by a POST from reading the status until its answer is decided (the files written and
  // the updater started), so that of requests at the same moment exactly one is accepted and
  // the others find its update pending.
  std::mutex Deciding;
  // Starts the updater for the ref; absent: "systemctl start --no-block
  // wendrix-update.service" (the updater reads the ref from its file).
  std::function<Status(const base::Context& ctx, std::string_view ref)> Starter;
};
UpdateArea& updateArea(Server& srv);

void selfUpdate(Server& srv, http::ResponseWriter& w, http::Request& r);
void selfUpdateStatus(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
