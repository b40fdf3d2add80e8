// The token check of the web router's own JSON interfaces.
#include "server/settings/token_api.h"

#include <string>

#include "base/log.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/api_door.h"
#include "server/core/errors.h"
#include "server/core/server.h"

namespace wendrix::server {

std::optional<store::User> webhookAPIUser(Server& srv, http::ResponseWriter& w, http::Request& r,
                                          access::ScopeClass need) {
  auto caller = callerOf(srv, r);
  if (!caller) {
    if (caller.error().Why == doorReason::kTokenUnread) {
      // The store failed: no word on the token.
      if (srv.Log)
        srv.Log->Error("request", {base::ErrAttr(caller.error().Cause), {"path", r.Path()}});
      http::WriteError(w, tr(r, "err.rights"), 500);
      return std::nullopt;
    }
    http::WriteError(w, tr(r, "err.tokenBad"), 401);
    return std::nullopt;
  }
  // Job and runner tokens, and the in-process SSH command, carry no personal token.
  if (caller->Kind != callerKind::kPersonal) {
    http::WriteError(w, tr(r, "err.tokenAbsent"), 401);
    return std::nullopt;
  }
  if (!mayUse(*caller, need)) {
    http::WriteError(w, tr(r, "err.apiScope"), 403);
    return std::nullopt;
  }
  return std::move(caller->User);
}

void answerScopeRefusal(http::ResponseWriter& w, http::Request& r, const doorRefusal& no) {
  if (no.Why == doorReason::kHidden) return http::NotFound(w, r);
  http::WriteError(w, tr(r, "err.onlyAdmin"), 403);
}

}  // namespace wendrix::server
