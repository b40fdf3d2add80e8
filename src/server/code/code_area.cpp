/*
 * Fetches the code area's state from the server, selected by its type.
 */
#include "server/code/code_area.h"

#include "server/core/server.h"

namespace wendrix::server {

CodeArea& codeArea(Server& srv) { return srv.area<CodeArea>(); }

}  // namespace wendrix::server
