// The doors of the JSON API's group and project paths: the guards every API handler with a
// group ({path}) or a project ({owner}/{repo}) in its path runs first, whatever its area. Uses
// the API gateway (api.h), store and access.
#pragma once

#include <string>
#include <string_view>

#include "access/roles.h"
#include "http/fwd.h"
#include "store/groups.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// The outcome of a guard. When OK is false the guard has answered already (404 for what the
// caller may not see or what does not exist, 403 for a role too low, 500 when the role
// cannot be read) and the handler returns without writing.
struct RepoGuard {
  access::Role Role;  // Empty for a caller without a role on a public repository.
  bool OK = false;
  store::Repo Repo;
  std::string Dir;  // The repository's bare folder (repoDir); a row that has none is a 404.
};
struct GroupGuard {
  bool OK = false;
  store::Group Group;
};
// {owner}/{repo} of the matched path; need is the least role ("readonly" to read). A CI job
// token of a job of the repository counts as "readonly".
RepoGuard apiRepo(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view need);
// {path} of the matched path; only the group's own owner and member rows count.
GroupGuard apiGroup(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view need);

}  // namespace wendrix::server
