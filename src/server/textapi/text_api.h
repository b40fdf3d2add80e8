// Plain-text reads for CI jobs and scripts (text_api.cpp), registered on the web router outside
// the API gateway: a job's whole log, its secret values masked as they are at read time; a
// commit's diff; a merge request's three-dot diff. Each passes the API door
// (readableRepo): a job token while its job runs in this repository, or a personal
// token with the endpoint's scope class and a role (any role; none on a public repository).
// Refusals are plain text, and every "not found" is the same "404 page not found", a private
// repository the caller may not read included. Uses the core, the webhooks area
// (maskSecrets), store and gitrepo.
#pragma once

#include <optional>

#include "access/scopes.h"
#include "http/fwd.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// The repository of the path when the request's caller may read it at the class; else none,
// the refusal answered. The caller is weighed before the repository is looked up, so a refused
// token gets the same answer for a repository that exists and one that does not.
std::optional<store::Repo> readableRepo(Server& srv, http::ResponseWriter& w, http::Request& r,
                                        access::ScopeClass cls);

// GET /api/v1/repos/{owner}/{repo}/jobs/{id}/log
void jobLogAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
// GET /api/v1/repos/{owner}/{repo}/commits/{sha}/diff
void commitDiffAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
// GET /api/v1/repos/{owner}/{repo}/merge-requests/{number}/diff
void mrDiffAPI(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
