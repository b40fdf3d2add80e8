// The release visibility rule and the doors of the release pages and the release API.
#include "server/releases/release_access.h"

#include <string>
#include <utility>

#include "http/request.h"
#include "http/response.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/api_door.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/repo/repo_guard.h"
#include "store/members.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// The role read failed: the cause goes to the log, the caller reads only that the rights could
// not be read.
Error rightsUnread(const Error& cause) {
  return opError(500, shownAs(cause, Error::Localised("err.rights")));
}

}  // namespace

bool canSeeReleases(const access::Role& role, const store::Repo& repo) {
  return role.CanRead() || repo.ReleasesPublic();
}

Result<releaseViewer> webRole(Server& srv, http::Request& r, const store::Repo& repo) {
  if (isCrawler(r)) return releaseViewer{};
  const principal& p = who(r);
  if (!p.OK) return releaseViewer{};
  auto role = store::EffectiveRole(*srv.Store, r.Context(), p.User.ID, repo.ID);
  if (!role) return Fail(role.error());
  return releaseViewer{std::move(*role), p};
}

releaseGuard guardReleases(Server& srv, http::ResponseWriter& w, http::Request& r) {
  releaseGuard g;
  auto repo = store::RepoByPath(*srv.Store, r.Context(), r.PathValue("owner"), r.PathValue("repo"));
  if (!repo) {
    http::NotFound(w, r);
    return g;
  }
  auto viewer = webRole(srv, r, *repo);
  if (!viewer) {
    answerStatus(srv, w, r, rightsUnread(viewer.error()));
    return g;
  }
  if (!canSeeReleases(viewer->Role, *repo)) {
    if (isCrawler(r)) {
      writeLockedCard(srv, w, r);
    } else if (viewer->Who.OK) {
      answerStatus(srv, w, r, forbidden());
    } else {
      http::NotFound(w, r);
    }
    return g;
  }
  g.Role = std::move(viewer->Role);
  g.Who = std::move(viewer->Who);
  g.Repo = std::move(*repo);
  g.OK = true;
  return g;
}

releaseAPIGuard apiRepoReleases(Server& srv, http::ResponseWriter& w, http::Request& r) {
  releaseAPIGuard g;
  auto repo = pathRepo(srv, r);
  // Releases the caller may not see answer as releases that do not exist.
  if (!repo) {
    writeAPIErr(srv, w, r, notFound());
    return g;
  }
  auto role = repoRole(srv, r, placedCaller(r), *repo, "", sight::kReleases);
  if (!role) {
    writeAPIErr(srv, w, r,
                role.error().Why == doorReason::kRoleUnread ? rightsUnread(role.error().Cause)
                                                            : notFound());
    return g;
  }
  g.Role = std::move(*role);
  g.Repo = std::move(*repo);
  g.OK = true;
  return g;
}

}  // namespace wendrix::server
