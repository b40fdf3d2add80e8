#include "server/ci/ci_area.h"

#include "runner/runner.h"
#include "server/core/server.h"

namespace wendrix::server {

CIArea& ciArea(Server& srv) { return srv.area<CIArea>(); }

void wakeRunner(Server& srv) {
  if (auto r = ciRunner(srv)) r->Wake();
}

}  // namespace wendrix::server
