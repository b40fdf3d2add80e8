// The issue API's door.
#include "server/issues/issue_auth.h"

#include <string>
#include <utility>

#include "access/scopes.h"
#include "http/request.h"
#include "server/core/api_door.h"
#include "server/core/errors.h"
#include "server/core/server.h"

namespace wendrix::server {

Error issueError(int status, std::string_view key) {
  return opError(status, Error::Localised(std::string(key)));
}

Result<issueCaller> issueAuth(Server& srv, http::Request& r, issueAccess mode) {
  if (!srv.Store) return Fail(issueError(503, "err.noStorage"));
  const bool write = mode == issueAccess::kWrite;
  // The caller before the repository: a refused token is answered alike whether the repository
  // exists or not.
  auto caller = callerOf(srv, r);
  if (!caller) {
    const doorRefusal& no = caller.error();
    if (no.Why == doorReason::kTokenUnread) return Fail(opError(500, no.Cause));
    return Fail(issueError(401, "err.tokenBad"));
  }
  switch (caller->Kind) {
    case callerKind::kNobody:
    case callerKind::kSSH:  // The in-process SSH command sends no token here.
      if (write) return Fail(issueError(401, "err.tokenAbsent"));
      caller = apiCaller{};
      break;
    case callerKind::kJob:  // Job tokens and every other kind of token are no personal token.
    case callerKind::kForeign:
      return Fail(issueError(401, "err.tokenBad"));
    case callerKind::kPersonal:
      if (!mayUse(*caller, write ? access::ScopeClass::kAPIWrite : access::ScopeClass::kAPIRead))
        return Fail(issueError(403, "err.apiScope"));
      break;
  }
  auto repo = pathRepo(srv, r);
  // A lookup the store failed is no missing repository.
  if (!repo) return Fail(lookupFailed(repo.error().Cause));
  auto role = repoRole(srv, r, *caller, *repo, "");
  if (!role) {
    // The cause goes to the log; the caller reads only that the rights could not be read.
    if (role.error().Why == doorReason::kRoleUnread)
      return Fail(opError(500, shownAs(role.error().Cause, Error::Localised("err.rights"))));
    return Fail(notFound());
  }
  return issueCaller{std::move(caller->User), std::move(*repo), std::move(*role)};
}

}  // namespace wendrix::server
