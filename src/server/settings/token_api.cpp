// The token check of the web router's own JSON interfaces.
#include "server/settings/token_api.h"

#include <string>

#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/credentials.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "store/store.h"
#include "store/token_prefixes.h"
#include "store/tokens.h"

namespace wendrix::server {

std::optional<store::User> webhookAPIUser(Server& srv, http::ResponseWriter& w, http::Request& r,
                                          access::ScopeClass need) {
  // A bearer token wins; an Authorization header of another scheme falls back to the header.
  std::string token = bearerToken(r);
  if (token.empty()) token = base::Trim(r.Header().Get("PRIVATE-TOKEN"));
  if (!token.starts_with(store::kPersonalTokenPrefix)) {
    http::WriteError(w, tr(r, "err.tokenAbsent"), 401);
    return std::nullopt;
  }
  auto auth = store::AuthenticateToken(*srv.Store, r.Context(), token);
  if (!auth) {
    if (!auth.error().Is(store::ErrNotFound) && !auth.error().AsLocalised() && srv.Log)
      srv.Log->Error("request", {base::ErrAttr(auth.error()), {"path", r.Path()}});
    http::WriteError(w, tr(r, "err.tokenBad"), 401);
    return std::nullopt;
  }
  if (!access::StoredScopes(auth->Token.Scopes).Allows(need)) {
    http::WriteError(w, tr(r, "err.apiScope"), 403);
    return std::nullopt;
  }
  return std::move(auth->User);
}

}  // namespace wendrix::server
