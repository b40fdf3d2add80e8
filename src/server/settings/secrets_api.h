// The CI-secrets JSON API (secrets_api.cpp): twelve routes that the web router serves itself
// under "/api/v1/repos/{owner}/{repo}/secrets" and "/api/v1/groups/{path}/secrets" (list,
// create, reveal, update, replace, delete), with the token check of token_api.h, the
// maintainer check and plain-text errors; and the inheritance of a group's secrets by its
// repositories, with the gateway row that lists it. Uses store (secrets, groups, members), the
// API gateway's guards and paging, and the secret forms' status rule.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "http/fwd.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// A group secret as a repository of the group sees it.
struct InheritedSecret {
  std::string Name;
  std::string Group;      // The owning group's path.
  std::string GroupName;  // The owning group's display name.
  bool Protected = false;
  bool Overridden = false;  // The repository has a secret of the same name, which wins.
};

// The secrets of the owning group in the group's order (by name); none for a repository of a
// user, or when the group or its secrets cannot be read.
std::vector<InheritedSecret> inheritedSecrets(Server& srv, const base::Context& ctx,
                                              const store::Repo& repo);

// The routes of a repository's secrets.
void repoSecretsAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void repoSecretCreateAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void repoSecretRevealAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void repoSecretUpdateAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void repoSecretReplaceAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void repoSecretDeleteAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
// The routes of a group's secrets.
void groupSecretsAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupSecretCreateAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupSecretRevealAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupSecretUpdateAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupSecretReplaceAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupSecretDeleteAPI(Server& srv, http::ResponseWriter& w, http::Request& r);

// The gateway row "GET /api/v1/projects/{owner}/{repo}/secrets/inherited": the inherited
// names of a repository the caller maintains, paged.
void apiProjectInheritedSecrets(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
