#include "server/ci/ci_area.h"

#include "server/core/server.h"

namespace wendrix::server {

CIArea& ciArea(Server& srv) { return srv.area<CIArea>(); }

}  // namespace wendrix::server
