// The background loops serve starts (maintain.cpp, stale_manual.cpp); each returns when the
// context ends.
#pragma once

#include "base/context.h"

namespace wendrix::server {

class Server;

void GitMaintenanceSweeper(Server& srv, const base::Context& ctx);
void StaleManualSweeper(Server& srv, const base::Context& ctx);

}  // namespace wendrix::server
