// The issue API's door.
#include "server/issues/issue_auth.h"

#include <string>
#include <utility>

#include "access/scopes.h"
#include "http/request.h"
#include "server/core/credentials.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "store/members.h"
#include "store/store.h"
#include "store/token_prefixes.h"
#include "store/tokens.h"

namespace wendrix::server {

Error issueError(int status, std::string_view key) {
  return opError(status, Error::Localised(std::string(key)));
}

Result<issueCaller> issueAuth(Server& srv, http::Request& r, issueAccess mode) {
  if (!srv.Store) return Fail(issueError(503, "err.noStorage"));
  const base::Context& ctx = r.Context();
  auto repo = store::RepoByPath(*srv.Store, ctx, r.PathValue("owner"), r.PathValue("repo"));
  if (!repo) return Fail(lookupFailed(repo.error()));
  const bool write = mode == issueAccess::kWrite;
  const bool isPublic = repo->Visibility == "public";
  const std::string token = bearerToken(r);
  if (token.empty()) {
    if (write) return Fail(issueError(401, "err.tokenAbsent"));
    if (!isPublic) return Fail(notFound());
    return issueCaller{{}, std::move(*repo), {}};
  }
  // Job tokens and every other kind of token are no personal token.
  if (!token.starts_with(store::kPersonalTokenPrefix)) return Fail(issueError(401, "err.tokenBad"));
  auto auth = store::AuthenticateToken(*srv.Store, ctx, token);
  if (!auth) {
    const Error& e = auth.error();
    if (e.Is(store::ErrNotFound) || e.AsLocalised()) return Fail(issueError(401, "err.tokenBad"));
    return Fail(opError(500, e));
  }
  const access::Scopes scopes = access::StoredScopes(auth->Token.Scopes);
  if (!scopes.Allows(write ? access::ScopeClass::kAPIWrite : access::ScopeClass::kAPIRead))
    return Fail(issueError(403, "err.apiScope"));
  auto role = store::EffectiveRole(*srv.Store, ctx, auth->User.ID, repo->ID);
  // The cause goes to the log; the caller reads only that the rights could not be read.
  if (!role) return Fail(opError(500, shownAs(role.error(), Error::Localised("err.rights"))));
  if (!role->CanRead() && !isPublic) return Fail(notFound());
  return issueCaller{std::move(auth->User), std::move(*repo), std::move(*role)};
}

}  // namespace wendrix::server
