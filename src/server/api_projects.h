// The group and project API (api_projects.cpp): groups and projects listed, created, read,
// changed, transferred, starred and deleted through the shared administration operations of
// the settings pages (admin_ops.h); the two guards every API handler with a group or a
// project in its path runs first (apiGroup, apiRepo); the paged project list (writeProjects)
// and the project objects. Uses the API gateway (api.h), store and access.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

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

// The project object (nine keys) and the full one with "stale_manual_days" when readable.
nlohmann::json projectJSON(const store::Repo& repo);
nlohmann::json projectJSONFull(Server& srv, http::Request& r, const store::Repo& repo);
nlohmann::json groupJSON(const store::Group& g);
// One page of project objects in the list's order.
void writeProjects(Server& srv, http::ResponseWriter& w, http::Request& r,
                   const std::vector<store::Repo>& repos);

void apiListGroups(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiCreateGroup(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiGetGroup(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiPutGroup(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiDeleteGroup(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiTransferGroup(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiGroupProjects(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiListProjects(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiCreateProject(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiGetProject(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiPutProject(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiDeleteProject(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiStar(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
