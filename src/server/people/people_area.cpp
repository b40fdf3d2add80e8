/*
 * Gives callers a reference to the people area's state on the server.
 */
#include "server/people/people_area.h"

#include "server/core/server.h"

namespace wendrix::server {

PeopleArea& peopleArea(Server& srv) { return srv.area<PeopleArea>(); }

}  // namespace wendrix::server
