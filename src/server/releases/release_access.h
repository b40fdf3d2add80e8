// Who may see a repository's releases (release_access.cpp): the rule itself (canSeeReleases),
// the viewer's role on a web request (webRole), and the two doors that the release pages,
// asset downloads, deletion forms and the release API pass first (guardReleases for the web,
// apiRepoReleases for the JSON API). A private repository whose releases are public opens its
// releases, and only those, to everybody; the reduced card and releaseOnly are the repository
// guard's (repo/repo_guard.h). Uses the core, the repository guard, store and access.
#pragma once

#include "access/roles.h"
#include "base/error.h"
#include "http/fwd.h"
#include "server/core/pipeline.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// A role that grants reading, or releases that are public.
bool canSeeReleases(const access::Role& role, const store::Repo& repo);

// The viewer of a web request and its role on the repository. A link-preview crawler counts as
// an anonymous visitor (no role, no identity) whatever its cookie says.
struct releaseViewer {
  access::Role Role;  // Empty for no role.
  principal Who;      // The anonymous principal for visitors and crawlers.
};
// Fails when the signed-in viewer's role cannot be read.
Result<releaseViewer> webRole(Server& srv, http::Request& r, const store::Repo& repo);

// What the doors found. When OK is false the door has answered and the handler returns.
struct releaseGuard {
  access::Role Role;
  principal Who;
  store::Repo Repo;
  bool OK = false;
};

// The door of the release pages: the repository of {owner}/{repo} (404 "404 page not found"
// when there is none), the viewer's role (500 "err.rights" when it cannot be read), then
// canSeeReleases; a viewer who may not see them gets the locked card (crawler), 403
// "err.forbidden" (signed in) or 404 (anyone else).
releaseGuard guardReleases(Server& srv, http::ResponseWriter& w, http::Request& r);

// The release API at the API door (api_door.h): the repository of {owner}/{repo} and the role
// of the caller the gateway placed (a job token of a running job of the repository reads as
// "readonly"; nobody has no role). A repository that does not exist and releases the caller
// may not see both answer JSON 404 "err.notFound"; a role that cannot be read is logged and
// answered JSON 500 "err.rights".
struct releaseAPIGuard {
  access::Role Role;
  store::Repo Repo;
  bool OK = false;
};
releaseAPIGuard apiRepoReleases(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
