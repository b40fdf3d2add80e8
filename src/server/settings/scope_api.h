// The API gateway's rows for what the settings pages of a group or a project manage
// (scope_api.cpp): members, CI secrets (projects; the group side is the secrets API's), webhooks,
// approval rules, the logo and, for projects, protected branch and tag patterns. Each family
// has one body that works on a scope (kind and id) and a thin handler per side that resolves
// the group or the project with the gateway's guards; every change goes through the shared
// operation the settings pages use. Lists are paged except the pattern lists. Uses the API
// gateway, the administration operations, the webhook operations, logos and store.
#pragma once

#include "http/fwd.h"

namespace wendrix::server {

class Server;

// "/api/v1/groups/{path}/members" (GET, POST), ".../members/{username}" (DELETE); the
// project side under "/api/v1/projects/{owner}/{repo}".
void apiGroupMembers(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiProjectMembers(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiDeleteGroupMember(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiDeleteProjectMember(Server& srv, http::ResponseWriter& w, http::Request& r);

// "/api/v1/projects/{owner}/{repo}/secrets" (GET, POST) and ".../secrets/{name}" (DELETE).
// Only maintainers read the list; values are never answered.
void apiProjectSecrets(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiDeleteProjectSecret(Server& srv, http::ResponseWriter& w, http::Request& r);

// ".../webhooks" (GET, POST) and ".../webhooks/{id}" (DELETE) of either side; maintainers
// only, also for reading.
void apiGroupHooks(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiProjectHooks(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiDeleteGroupHook(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiDeleteProjectHook(Server& srv, http::ResponseWriter& w, http::Request& r);

// ".../approvals" (GET, PUT) of either side. A project whose group saved rules shows them
// with "locked_by" and refuses its own.
void apiGroupApproval(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiProjectApproval(Server& srv, http::ResponseWriter& w, http::Request& r);

// ".../logo" (GET: the picture; POST: a multipart upload in the field "logo").
void apiGroupLogo(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiProjectLogo(Server& srv, http::ResponseWriter& w, http::Request& r);

// "/api/v1/projects/{owner}/{repo}/protected_branches" and ".../protected_tags": GET lists,
// POST protects a pattern; DELETE with the pattern in the path, the query or the body.
void apiProtectBranches(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiProtectTags(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiUnprotectBranch(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiUnprotectTag(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
