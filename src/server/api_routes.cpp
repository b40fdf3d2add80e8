// The operation table of the JSON API: every API operation once, in the fixed order of the
// index and the OpenAPI document. Nothing changes it at run time.
//
// Adding an API row: declare the handler in the family's own header (server/<family>.h) as a
// free function in the shape of every handler,
//   void apiListForks(Server& srv, http::ResponseWriter& w, http::Request& r);
// and define it in the family's source: load, check, act, answer. The gateway has already
// found the caller and checked the row's scope class; the handler reads the caller with
// apiUser (api.h), the body with readJSON, and answers with answerJSON (answer.h; a failure
// travels as an Error value and becomes {"message": ...} with its status) or writePage for
// lists. Then include the header below and add ONE row at the place its family holds in the
// order (the comments name each place):
//   {"GET", "/api/v1/projects/{owner}/{repo}/forks", api_read, token, "List forks of a
//    project you can see.", apiListForks},
// Method, path pattern (router syntax: "{name}" one segment, "{name...}" the rest), scope
// class, who may call (token, pub, token_or_job, pub_or_token), the summary exactly as
// given, the handler. Two methods on one path are two rows; one handler may serve both. A row
// whose pattern the web router serves itself (group secrets, issues, the jobs' release path)
// is listed here and skipped by mountAPI (its handler may stay null). Nothing else changes: not the
// gateway, not routes.cpp.
#include <iterator>

#include "server/admin_cache.h"
#include "server/api.h"
#include "server/api_account.h"
#include "server/info.h"
#include "server/maintain.h"

namespace wendrix::server {

namespace {

// Scope classes and who may call; some wait for the rows of families to come.
[[maybe_unused]] constexpr auto none = access::ScopeClass::kNone;
[[maybe_unused]] constexpr auto api_read = access::ScopeClass::kAPIRead;
[[maybe_unused]] constexpr auto api_write = access::ScopeClass::kAPIWrite;
[[maybe_unused]] constexpr auto repo_read = access::ScopeClass::kRepoRead;
[[maybe_unused]] constexpr auto repo_write = access::ScopeClass::kRepoWrite;
[[maybe_unused]] constexpr auto admin = access::ScopeClass::kAdmin;
[[maybe_unused]] constexpr auto runners_read = access::ScopeClass::kRunnersRead;
[[maybe_unused]] constexpr auto runners_write = access::ScopeClass::kRunnersWrite;
[[maybe_unused]] constexpr auto token = apiAuth::kToken;
[[maybe_unused]] constexpr auto pub = apiAuth::kPublic;
[[maybe_unused]] constexpr auto token_or_job = apiAuth::kTokenOrJob;
[[maybe_unused]] constexpr auto pub_or_token = apiAuth::kPublicOrToken;

// The reference documents family serves the document; until its handler is set here the row
// is listed and not mounted.
constexpr apiRoute kOpenAPI = {"GET", "/api/v1/openapi.json", none,
                               pub,   "OpenAPI document",     nullptr};

constexpr apiRoute kRoutes[] = {
    // Instance pipeline settings (apiAdminPipelineSettings, apiAdminExpireStale).

    // Git maintenance.
    {"GET", "/api/v1/admin/git-maintenance", admin, token,
     "Git maintenance status: interval, last run (instance admin)", apiAdminGitMaintenance},
    {"POST", "/api/v1/admin/git-maintenance", admin, token,
     "Run git maintenance now, optionally on one repo (instance admin)", apiAdminGitMaintenance},

    // Instance administrators (apiAdminUsers, apiAdminUserRole).
    // Built-in runner (apiAdminRunner*).
    // Runners of the instance, the account and groups, eight rows each (apiRunner*).
    // Runner preferences (apiUserRunnerSettings, apiGroupRunnerSettings, apiGroupRunnerOptIn).
    // CI reference (ciSpec) and CI image presets.
    {"GET", "/api/v1/ci/spec", none, pub, "Pipeline file reference", ciSpec},

    // Account, tokens, SSH keys.
    {"GET", "/api/v1/user", api_read, token, "Current user", apiGetUser},

    // Groups; group members.
    // Group secrets: listed only; the web router serves them with their own authentication.
    {"GET", "/api/v1/groups/{path}/secrets", api_read, token, "List group secrets", nullptr},
    {"POST", "/api/v1/groups/{path}/secrets", api_write, token, "Set group secret", nullptr},
    {"DELETE", "/api/v1/groups/{path}/secrets/{name}", api_write, token, "Delete group secret",
     nullptr},
    // Group webhooks, their update and copy; group approvals and logo.
    // Projects; forks; project deletion and star; project logo, members, secrets list;
    // inherited group secrets; project secrets and webhooks, their update and copy; project
    // approvals, protected branches and tags.
    // Repository content.
    // Issues: listed only; the web router serves them with their own authentication.
    {"GET", "/api/v1/repos/{owner}/{repo}/issues", api_read, pub_or_token, "List issues", nullptr},
    {"POST", "/api/v1/repos/{owner}/{repo}/issues", api_write, token, "Create issue", nullptr},
    {"GET", "/api/v1/repos/{owner}/{repo}/issues/{number}", api_read, pub_or_token, "Get issue",
     nullptr},
    {"PUT", "/api/v1/repos/{owner}/{repo}/issues/{number}", api_write, token, "Update issue",
     nullptr},
    {"DELETE", "/api/v1/repos/{owner}/{repo}/issues/{number}", api_write, token, "Delete issue",
     nullptr},
    {"POST", "/api/v1/repos/{owner}/{repo}/issues/{number}/notes", api_write, token,
     "Create issue note", nullptr},
    // Merge requests.
    // Pipelines, jobs, artifacts.
    // CI file, lint, release list; publish release; release asset download; release and asset
    // deletion; publish release by job or user token (listed, served by the web router);
    // release for an existing tag.
    // Instance storage (apiAdminStorage).
    // Self-update (apiForceUpdate).

    // Read cache settings.
    {"GET", "/api/v1/admin/cache", admin, token, "Read cache settings and usage", apiAdminCache},
    {"PUT", "/api/v1/admin/cache", admin, token, "Set cache path", apiAdminCache},

    // Backup servers (apiAdminBackup*).

    // Read cache clear.
    {"POST", "/api/v1/admin/cache/clear", admin, token, "Clear the read cache", apiAdminCacheClear},
};

}  // namespace

std::span<const apiRoute> apiRoutes() { return {std::begin(kRoutes), std::end(kRoutes)}; }

const apiRoute& openAPIRoute() { return kOpenAPI; }

}  // namespace wendrix::server
