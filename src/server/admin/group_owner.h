// Handing a group to another member: "POST /groups/{path}/owner" (fields "username" and
// "confirm", the name typed again) for the group's owner, through opTransferGroup
// (admin_ops.h). The former owner stays a maintainer. Uses the group guard (scope_guards.h)
// and the request pipeline.
#pragma once

#include "http/fwd.h"

namespace wendrix::server {

class Server;

void transferGroup(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
