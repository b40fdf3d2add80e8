// Handing a group to another member: "POST /groups/{path}/owner" (fields "username" and
// "confirm", the name typed again) for the group's owner. The former owner stays a
// maintainer. Uses store (groups, users, members) and the request pipeline.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/groups.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

void transferGroup(Server& srv, http::ResponseWriter& w, http::Request& r);

// The acting user must own the group (403 "err.ownerOnly"); the name, trimmed and lower-cased,
// must be non-empty and equal the confirmation as sent (400 "err.ownerConfirm") and name a
// known user (400 "err.ownerMember"); the store's refusals come back with 400.
Status opTransferGroup(Server& srv, const base::Context& ctx, std::string_view username,
                       std::string_view confirm, const store::User& acting,
                       const store::Group& group);

}  // namespace wendrix::server
