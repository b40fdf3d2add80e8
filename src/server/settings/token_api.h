// The token check of the small JSON interfaces that the web router serves itself, beside the
// API gateway (the CI secrets API, the webhook token API): a personal access token as a bearer
// token or in "PRIVATE-TOKEN", its scopes against the route's class, its owner as the actor.
// Refusals are plain text. Uses store (tokens), access scopes and the request pipeline.
#pragma once

#include <optional>

#include "access/scopes.h"
#include "http/fwd.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// The token's owner; otherwise it has answered: 401 "err.tokenAbsent" for no token or one that
// is not a personal access token (job and runner tokens included), 401 "err.tokenBad" for a
// token the store does not accept, 403 "err.apiScope" for scopes below need.
std::optional<store::User> webhookAPIUser(Server& srv, http::ResponseWriter& w, http::Request& r,
                                          access::ScopeClass need);

}  // namespace wendrix::server
