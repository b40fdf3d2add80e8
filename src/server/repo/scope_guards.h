// The guards of the settings pages and forms of groups and repositories (scope_guards.cpp):
// guardGroup (the group from the path value {path} and the viewer's role, at least a given
// role), repoGuard (the repository from {owner} and {repo} and the viewer's effective role) and
// adminScope (the maintainer guard of either scope with the address of its settings page).
// Each answers a refusal itself and then gives nothing. A link-preview crawler is treated as a
// visitor. Uses store, access and the request pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "access/roles.h"
#include "http/fwd.h"
#include "store/groups.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

struct GroupAccess {
  access::Role Role;  // Empty for visitors and for readers of a public group without a role.
  store::Group Group;
};
// Minimum "readonly": a role of rank 1, or a public group; otherwise 403 "err.forbidden" for
// a signed-in viewer and 404 for a visitor. Any other minimum: a signed-in viewer needs that
// rank (else 403), a visitor is sent to "/login". An unknown group is 404.
std::optional<GroupAccess> guardGroup(Server& srv, http::ResponseWriter& w, http::Request& r,
                                      std::string_view min_role);

struct RepoAccess {
  store::User Viewer;  // ID 0 for a visitor.
  store::Repo Repo;
  access::Role Role;
};
// The repository pages' guard (repo_guard.h) with its answer as a RepoAccess: 404 for a missing
// repository or a visitor of an unreadable one, 403 "err.forbidden" for a signed-in viewer
// without the role, 500 "err.rights" when the role cannot be read.
std::optional<RepoAccess> repoGuard(Server& srv, http::ResponseWriter& w, http::Request& r,
                                    std::string_view min_role);

struct AdminScope {
  std::int64_t ID = 0;
  std::string Back;  // The members tab of the scope's settings page.
};
// Kind "group": guardGroup with "maintainer"; any other kind: repoGuard with "maintainer".
std::optional<AdminScope> adminScope(Server& srv, http::ResponseWriter& w, http::Request& r,
                                     std::string_view kind);

}  // namespace wendrix::server
