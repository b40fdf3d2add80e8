// The small JSON interfaces that the web router serves itself, beside the API gateway (the CI
// secrets API, the webhook token API), at the API door (api_door.h): a personal access token
// from the API's token sources, its scopes against the route's class, its owner as the actor;
// and their words for a scope the caller may not see or not manage. Refusals are plain text.
// Uses the core's door and access scopes.
#pragma once

#include <optional>

#include "access/scopes.h"
#include "http/fwd.h"
#include "server/core/api_door.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// The token's owner; otherwise it has answered: 401 "err.tokenAbsent" for no token or one that
// is not a personal access token (job and runner tokens included), 401 "err.tokenBad" for a
// token the store does not accept, 403 "err.apiScope" for scopes below need.
std::optional<store::User> webhookAPIUser(Server& srv, http::ResponseWriter& w, http::Request& r,
                                          access::ScopeClass need);

// A repository or group the door refused: 404 "404 page not found" when the caller may not
// see it (or it does not exist), else 403 "err.onlyAdmin" (a role below maintainer, or one
// that could not be read).
void answerScopeRefusal(http::ResponseWriter& w, http::Request& r, const doorRefusal& no);

}  // namespace wendrix::server
