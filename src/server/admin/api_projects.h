// The group and project API (api_projects.cpp): groups and projects listed, created, read,
// changed, transferred, starred and deleted through the shared administration operations of
// the settings pages (admin_ops.h); the paged project list (writeProjects) and the project
// objects. Uses the API gateway (api.h), its guards (api_guard.h), store and access.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "http/fwd.h"
#include "server/repo/api_guard.h"
#include "store/groups.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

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
