#include "server/repo/api_guard.h"

#include <utility>

#include "http/request.h"
#include "server/core/api.h"
#include "server/core/api_door.h"
#include "server/core/errors.h"
#include "server/core/server.h"

namespace wendrix::server {

namespace {

// The gateway's words for the door's refusals: 404 "err.notFound" for what is missing or
// hidden, 403 "err.forbidden" for a role too low, 500 "err.rights" when the role cannot be
// read (its cause is in the log).
Error guardError(const doorRefusal& no) {
  switch (no.Why) {
    case doorReason::kRole:
      return forbidden();
    case doorReason::kRoleUnread:
      return opError(500, shownAs(no.Cause, Error::Localised("err.rights")));
    default:
      return notFound();
  }
}

}  // namespace

RepoGuard apiRepo(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view need) {
  auto repo = pathRepo(srv, r);
  if (!repo) {
    writeAPIErr(srv, w, r, guardError(repo.error()));
    return {};
  }
  auto dir = repoDir(srv, *repo);
  if (!dir) {
    writeAPIErr(srv, w, r, notFound());
    return {};
  }
  auto role = repoRole(srv, r, placedCaller(r), *repo, need);
  if (!role) {
    writeAPIErr(srv, w, r, guardError(role.error()));
    return {};
  }
  return {std::move(*role), true, std::move(*repo), std::move(*dir)};
}

GroupGuard apiGroup(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view need) {
  auto group = pathGroup(srv, r);
  if (!group) {
    writeAPIErr(srv, w, r, guardError(group.error()));
    return {};
  }
  auto role = groupRole(srv, r, placedCaller(r), *group, need);
  if (!role) {
    writeAPIErr(srv, w, r, guardError(role.error()));
    return {};
  }
  return {true, std::move(*group)};
}

}  // namespace wendrix::server
