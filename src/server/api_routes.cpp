// The operation table of the JSON API: every API operation once, in the fixed order of the
// index and the OpenAPI document. Nothing changes it at run time.
//
// Adding an API row: declare the handler in the family's own header in its area
// (server/<area>/<family>.h) as a free function in the shape of every handler,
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

#include "server/admin/admin_cache.h"
#include "server/admin/admin_users.h"
#include "server/admin/api_projects.h"
#include "server/admin/maintain.h"
#include "server/api_table.h"
#include "server/backup/backup_admin.h"
#include "server/ci/api_pipelines.h"
#include "server/ci/stale_manual.h"
#include "server/ci/update_gate.h"
#include "server/cifile/ci_api.h"
#include "server/code/api_content.h"
#include "server/info.h"
#include "server/mr/fork_mr.h"
#include "server/mr/forks.h"
#include "server/mr/mr_api.h"
#include "server/people/api_account.h"
#include "server/releases/release_api.h"
#include "server/releases/release_delete.h"
#include "server/releases/release_existing.h"
#include "server/releases/release_publish.h"
#include "server/runners/admin_runner.h"
#include "server/runners/runners_api.h"
#include "server/settings/scope_api.h"
#include "server/settings/secrets_api.h"
#include "server/webhooks/hook_api.h"

namespace wendrix::server {

namespace {

// Scope classes and who may call; some wait for the rows of families to come.
[[maybe_unused]] constexpr auto none = access::ScopeClass::kNone;
// This class follows what an operation does and not its HTTP method. Nearly all its rows are GET,
// but POST .../ci/lint carries it too, because linting takes a file in the body and stores nothing
// by its summary. Choose it for a row that only reports groups, members, merge requests, pipelines
// or releases; rows that read the repository itself take repo_read instead. The attribute on these
// constants keeps a build with unused-variable warnings quiet should the last row that uses one of
// them be removed.
[[maybe_unused]] constexpr auto api_read = access::ScopeClass::kAPIRead;
// Rows that change accounts, groups, projects, merge requests, pipelines or releases carry this
// class, and each of them is marked token or token_or_job, so none can be reached as pub or
// pub_or_token. One path often mixes classes: GET /projects/{owner}/{repo} is repo_read, while PUT
// and DELETE on the same path are api_write. Forking and sync-upstream are also api_write although
// they touch branches, so take the class from the row and do not infer it from the effect on git.
[[maybe_unused]] constexpr auto api_write = access::ScopeClass::kAPIWrite;
// Each row of this class is a GET row marked pub_or_token: the project object, its logo, branches,
// tags, archive, tree, files, commits and the CI file. Keep the two together when adding a content
// read, or the new row will ask more of a caller than its neighbours do. The handler still has to
// decide whether this caller may see this repository, since the class says nothing about a
// particular project; apiRepo with "readonly" is the guard for that, and it has already written
// the answer when its OK is false.
[[maybe_unused]] constexpr auto repo_read = access::ScopeClass::kRepoRead;
// Creating, renaming and deleting branches, creating and deleting tags, committing, saving the CI
// file, applying suggestions and merging carry this class, each time with token. Within merge
// requests the line runs between rows: merge and suggestions are repo_write because they put
// commits on a branch, while close, reopen, notes and reviews only change the request and stay
// api_write. A new merge request operation that writes commits belongs on this side, otherwise a
// token limited to api_write could reach it.
[[maybe_unused]] constexpr auto repo_write = access::ScopeClass::kRepoWrite;
// Reading and changing share this one class, unlike the api, repo and runners pairs: GET and PUT
// /api/v1/admin/cache both ask for it, so a handler that serves both must branch on the method
// itself. The path prefix does not decide the class either. /api/v1/admin/runner/... and
// /api/v1/admin/runners/... sit under the same prefix but use runners_read and runners_write, so
// changing a check for admin rows does not cover them.
[[maybe_unused]] constexpr auto admin = access::ScopeClass::kAdmin;
// Used for GET rows only, at three levels: the instance (/admin), the account (/user) and a group
// (/groups/{path}). The levels share their handlers; apiRunners, for one, lists the runners for
// all three paths. A handler receives the server, the writer and the request but not its row, so
// it has to learn the level from the request. Changing such a handler for one level therefore
// changes the other two unless it checks which path was matched.
[[maybe_unused]] constexpr auto runners_read = access::ScopeClass::kRunnersRead;
// Of the eight rows each runner level has, three read (list, get, jobs) and five carry this class:
// registration-token, PUT, pause, resume and DELETE. POST .../runners/registration-token has the
// same number of segments as .../runners/{id}, and the two stay apart only by method, since {id}
// has GET, PUT and DELETE rows but no POST. A POST row on {id} would match the registration path
// as well, so new actions go one segment deeper, as {id}/pause does.
[[maybe_unused]] constexpr auto runners_write = access::ScopeClass::kRunnersWrite;
// The usual choice, and the strict one for writes: outside the two token_or_job rows, every row
// whose method is not GET uses it. Many project reads use it as well, among them forks, members,
// secrets, webhooks, approvals and protected patterns, so these stay closed to callers without a
// token even on a public repository. Loosening such a row to pub_or_token means its handler can
// meet a caller with no user, which code written for a token row may not expect.
[[maybe_unused]] constexpr auto token = apiAuth::kToken;
// Goes together with the scope class none: the OpenAPI document, the pipeline file reference and
// the CI image presets are the rows that use it, and they are the same rows that use none. They
// fit because their paths name no project, group or user, so there is nothing to check a role
// against. A row with {owner}/{repo} or {path} in its pattern should not take this pair, since the
// visibility of the project or group then depends on who is calling.
[[maybe_unused]] constexpr auto pub = apiAuth::kPublic;
// Held by two release rows under /api/v1/repos. This value only sets who gets past the gateway,
// and the handler may be narrower: publishExistingTag is described as taking a job token only, so
// that limit cannot be read from the row. createRelease stands in two rows, here and under
// /api/v1/projects with token, and must cope with both kinds of caller. Its row here keeps a
// handler although the web router serves the path, so a null handler is not a complete test for
// rows that are listed only.
[[maybe_unused]] constexpr auto token_or_job = apiAuth::kTokenOrJob;
// Appears on GET rows only, with api_read or repo_read. Handlers behind it can run for a caller
// who has no role, and then RepoGuard.Role is empty while OK is true, so test OK to decide whether
// to go on and never take an empty role for a refusal. A handler that also serves a token row sees
// both situations: apiMRs answers GET for such callers and POST for token callers, so code shared
// by the two methods must not assume a user.
[[maybe_unused]] constexpr auto pub_or_token = apiAuth::kPublicOrToken;

// The fixed row of the API's OpenAPI document, built from this table (info.cpp).
constexpr apiRoute kOpenAPI = {"GET", "/api/v1/openapi.json", none,
                               pub,   "OpenAPI document",     openAPI};

// Fields are positional, and adjacent string pieces join without a gap, so each piece but the last
// needs its own trailing space: "(instance " and "admin)" give "(instance admin)". The project
// release row alone passes a seventh value; the others leave that member at its default. A
// "{name...}" part stands last in its pattern, since it takes the rest of the path; {tag} in
// tags/{tag}/archive must therefore be one segment. Where names may hold slashes, a second row
// without the name shares the handler, which must accept feature/x from the path, the query or the
// body.
constexpr apiRoute kRoutes[] = {
    // Instance pipeline settings.
    {"GET", "/api/v1/admin/pipelines/settings", admin, token,
     "Pipeline settings: stale_manual_days (instance admin)", apiAdminPipelineSettings},
    {"PUT", "/api/v1/admin/pipelines/settings", admin, token,
     "Change stale_manual_days: manual jobs expire when their pipeline waited only for manual "
     "action this many days; 0 = off (instance admin)",
     apiAdminPipelineSettings},
    {"POST", "/api/v1/admin/pipelines/expire-stale", admin, token,
     "Expire stale manual jobs now (superseded and age rule) and list what expired (instance "
     "admin)",
     apiAdminExpireStale},

    // Git maintenance.
    {"GET", "/api/v1/admin/git-maintenance", admin, token,
     "Git maintenance status: interval, last run (instance admin)", apiAdminGitMaintenance},
    {"POST", "/api/v1/admin/git-maintenance", admin, token,
     "Run git maintenance now, optionally on one repo (instance admin)", apiAdminGitMaintenance},

    // Instance administrators.
    {"GET", "/api/v1/admin/users", admin, token,
     "List users and their admin status (instance admin)", apiAdminUsers},
    {"PUT", "/api/v1/admin/users/{username}/admin", admin, token,
     "Grant or revoke instance admin (instance admin; not yourself)", apiAdminUserRole},
    // Built-in runner (apiAdminRunner*).
    {"GET", "/api/v1/admin/runner/status", runners_read, token,
     "Built-in runner status (instance admin)", apiAdminRunnerStatus},
    {"GET", "/api/v1/admin/runner/settings", runners_read, token,
     "Get built-in runner settings (instance admin)", apiAdminRunnerSettings},
    {"PUT", "/api/v1/admin/runner/settings", runners_write, token,
     "Change built-in runner settings (instance admin)", apiAdminRunnerSettings},
    {"GET", "/api/v1/admin/runner/jobs", runners_read, token,
     "Active and recent jobs of the built-in runner (instance admin)", apiAdminRunnerJobs},
    {"POST", "/api/v1/admin/runner/pause", runners_write, token,
     "Pause (drain) the built-in runner (instance admin)", apiAdminRunnerPause},
    {"POST", "/api/v1/admin/runner/resume", runners_write, token,
     "Resume the built-in runner (instance admin)", apiAdminRunnerResume},
    // Runners of the instance, the account and groups, eight rows each (apiRunner*).
    {"GET", "/api/v1/admin/runners", runners_read, token, "List global runners (instance admin)",
     apiRunners},
    {"POST", "/api/v1/admin/runners/registration-token", runners_write, token,
     "Create global runner registration token (instance admin)", apiRunnerRegToken},
    {"GET", "/api/v1/admin/runners/{id}", runners_read, token, "Get global runner", apiRunnerGet},
    {"PUT", "/api/v1/admin/runners/{id}", runners_write, token, "Rename or pause global runner",
     apiRunnerPut},
    {"POST", "/api/v1/admin/runners/{id}/pause", runners_write, token, "Pause global runner",
     apiRunnerPause},
    {"POST", "/api/v1/admin/runners/{id}/resume", runners_write, token, "Resume global runner",
     apiRunnerResume},
    {"DELETE", "/api/v1/admin/runners/{id}", runners_write, token,
     "Revoke global runner. 409 while it runs a doNotInterrupt job, unless force=true.",
     apiRunnerDelete},
    {"GET", "/api/v1/admin/runners/{id}/jobs", runners_read, token, "Recent jobs of global runner",
     apiRunnerJobs},
    {"GET", "/api/v1/user/runners", runners_read, token, "List account runners", apiRunners},
    {"POST", "/api/v1/user/runners/registration-token", runners_write, token,
     "Create account runner registration token", apiRunnerRegToken},
    {"GET", "/api/v1/user/runners/{id}", runners_read, token, "Get account runner", apiRunnerGet},
    {"PUT", "/api/v1/user/runners/{id}", runners_write, token, "Rename or pause account runner",
     apiRunnerPut},
    {"POST", "/api/v1/user/runners/{id}/pause", runners_write, token, "Pause account runner",
     apiRunnerPause},
    {"POST", "/api/v1/user/runners/{id}/resume", runners_write, token, "Resume account runner",
     apiRunnerResume},
    {"DELETE", "/api/v1/user/runners/{id}", runners_write, token, "Revoke account runner",
     apiRunnerDelete},
    {"GET", "/api/v1/user/runners/{id}/jobs", runners_read, token, "Recent jobs of account runner",
     apiRunnerJobs},
    {"GET", "/api/v1/groups/{path}/runners", runners_read, token, "List group runners", apiRunners},
    {"POST", "/api/v1/groups/{path}/runners/registration-token", runners_write, token,
     "Create group runner registration token", apiRunnerRegToken},
    {"GET", "/api/v1/groups/{path}/runners/{id}", runners_read, token, "Get group runner",
     apiRunnerGet},
    {"PUT", "/api/v1/groups/{path}/runners/{id}", runners_write, token,
     "Rename or pause group runner", apiRunnerPut},
    {"POST", "/api/v1/groups/{path}/runners/{id}/pause", runners_write, token, "Pause group runner",
     apiRunnerPause},
    {"POST", "/api/v1/groups/{path}/runners/{id}/resume", runners_write, token,
     "Resume group runner", apiRunnerResume},
    {"DELETE", "/api/v1/groups/{path}/runners/{id}", runners_write, token, "Revoke group runner",
     apiRunnerDelete},
    {"GET", "/api/v1/groups/{path}/runners/{id}/jobs", runners_read, token,
     "Recent jobs of group runner", apiRunnerJobs},
    // Runner preferences (apiUserRunnerSettings, apiGroupRunnerSettings, apiGroupRunnerOptIn).
    {"GET", "/api/v1/user/runner-settings", runners_read, token, "Get runner preference",
     apiUserRunnerSettings},
    {"PUT", "/api/v1/user/runner-settings", runners_write, token, "Set runner preference",
     apiUserRunnerSettings},
    {"GET", "/api/v1/groups/{path}/runner-settings", runners_read, token,
     "Get group runner settings", apiGroupRunnerSettings},
    {"PUT", "/api/v1/groups/{path}/runner-settings", runners_write, token,
     "Set group runner settings", apiGroupRunnerSettings},
    {"GET", "/api/v1/groups/{path}/runner-optin", runners_read, token,
     "Get own runner opt-in for group", apiGroupRunnerOptIn},
    {"PUT", "/api/v1/groups/{path}/runner-optin", runners_write, token,
     "Set own runner opt-in for group", apiGroupRunnerOptIn},
    // CI reference (ciSpec) and CI image presets.
    {"GET", "/api/v1/ci/spec", none, pub, "Pipeline file reference", ciSpec},

    // Account, tokens, SSH keys.
    {"GET", "/api/v1/user", api_read, token, "Current user", apiGetUser},
    {"PUT", "/api/v1/user", api_write, token, "Update profile", apiPutUser},
    {"GET", "/api/v1/user/export", api_read, token, "Export account", apiExport},
    {"GET", "/api/v1/users/{username}", api_read, pub_or_token, "User profile", apiUserByName},
    {"GET", "/api/v1/user/tokens", api_read, token, "List access tokens", apiListTokens},
    {"POST", "/api/v1/user/tokens", api_write, token, "Create access token", apiCreateToken},
    {"DELETE", "/api/v1/user/tokens/{id}", api_write, token, "Revoke access token", apiDeleteToken},
    {"GET", "/api/v1/user/keys", api_read, token, "List SSH keys", apiListKeys},
    {"POST", "/api/v1/user/keys", api_write, token, "Add SSH key", apiAddKey},
    {"DELETE", "/api/v1/user/keys/{id}", api_write, token, "Remove SSH key", apiDeleteKey},

    // Groups.
    {"GET", "/api/v1/groups", api_read, token,
     "List groups you are a member of. page and per_page paginate; sort=pushed orders by the "
     "most recent push, like the dashboard.",
     apiListGroups},
    {"POST", "/api/v1/groups", api_write, token, "Create group", apiCreateGroup},
    {"GET", "/api/v1/groups/{path}", api_read, token, "Get group", apiGetGroup},
    {"PUT", "/api/v1/groups/{path}", api_write, token, "Update group", apiPutGroup},
    {"DELETE", "/api/v1/groups/{path}", api_write, token,
     "Delete an empty group. Body {\"confirm\": name or path}. 409 while the group still has "
     "repositories; no force. Members, invitations, group secrets, webhooks and approval rules "
     "are removed; group runners are revoked.",
     apiDeleteGroup},
    {"POST", "/api/v1/groups/{path}/transfer", api_write, token, "Transfer group owner",
     apiTransferGroup},
    {"GET", "/api/v1/groups/{path}/projects", api_read, token, "List group projects",
     apiGroupProjects},
    // Group members.
    {"GET", "/api/v1/groups/{path}/members", api_read, token, "List group members",
     apiGroupMembers},
    {"POST", "/api/v1/groups/{path}/members", api_write, token, "Add group member",
     apiGroupMembers},
    {"DELETE", "/api/v1/groups/{path}/members/{username}", api_write, token, "Remove group member",
     apiDeleteGroupMember},
    // Group secrets: listed only; the web router serves them with their own authentication.
    {"GET", "/api/v1/groups/{path}/secrets", api_read, token, "List group secrets", nullptr},
    {"POST", "/api/v1/groups/{path}/secrets", api_write, token, "Set group secret", nullptr},
    {"DELETE", "/api/v1/groups/{path}/secrets/{name}", api_write, token, "Delete group secret",
     nullptr},
    // Group webhooks, their update and copy; group approvals and logo.
    {"GET", "/api/v1/groups/{path}/webhooks", api_read, token, "List group webhooks",
     apiGroupHooks},
    {"POST", "/api/v1/groups/{path}/webhooks", api_write, token, "Create group webhook",
     apiGroupHooks},
    {"DELETE", "/api/v1/groups/{path}/webhooks/{id}", api_write, token, "Delete group webhook",
     apiDeleteGroupHook},
    {"PATCH", "/api/v1/groups/{path}/webhooks/{id}", api_write, token,
     "Update group webhook. Omitted fields and an empty token keep the stored value.",
     apiPatchGroupHook},
    {"POST", "/api/v1/groups/{path}/webhooks/{id}/copy", api_write, token,
     "Copy group webhook to a project or group, secrets stay server-side", apiCopyGroupHook},
    {"GET", "/api/v1/groups/{path}/approvals", api_read, token, "Get group approvals",
     apiGroupApproval},
    {"PUT", "/api/v1/groups/{path}/approvals", api_write, token, "Save group approvals",
     apiGroupApproval},
    {"GET", "/api/v1/groups/{path}/logo", api_read, token, "Group logo", apiGroupLogo},
    {"POST", "/api/v1/groups/{path}/logo", api_write, token, "Upload group logo", apiGroupLogo},
    // Projects.
    {"GET", "/api/v1/projects", api_read, token,
     "List projects you can access. page and per_page paginate; sort=pushed orders by the most "
     "recent push, like the dashboard.",
     apiListProjects},
    {"POST", "/api/v1/projects", api_write, token, "Create project", apiCreateProject},
    {"GET", "/api/v1/projects/{owner}/{repo}", repo_read, pub_or_token, "Get project",
     apiGetProject},
    {"PUT", "/api/v1/projects/{owner}/{repo}", api_write, token, "Update project", apiPutProject},
    // Forks.
    {"POST", "/api/v1/projects/{owner}/{repo}/fork", api_write, token,
     "Fork a project with all branches and tags. Body {namespace: group path or empty for your "
     "account, name: optional}. 409 if the name is taken. A fork of a private project is "
     "private.",
     apiForkProject},
    {"POST", "/api/v1/projects/{owner}/{repo}/sync-upstream", api_write, token,
     "Fast-forward a branch of this fork to upstream. Body {branch: optional, default branch}. "
     "409 when the fork has diverged (no force). Needs developer on the fork and read access to "
     "upstream.",
     apiSyncUpstream},
    {"POST", "/api/v1/projects/{owner}/{repo}/upstream-merge-requests", api_write, token,
     "Open a merge request in the upstream of this fork. Body {source_branch (fork), "
     "target_branch (upstream, default its default branch), title, description, draft}. The "
     "source is mirrored to forks/<fork id>/<branch> in upstream; pipelines there never get "
     "upstream secrets. Needs read access to upstream and the role that may open merge requests "
     "there.",
     apiForkMR},
    {"GET", "/api/v1/projects/{owner}/{repo}/forks", api_read, token,
     "List forks of a project you can see.", apiListForks},
    {"DELETE", "/api/v1/projects/{owner}/{repo}", api_write, token,
     "Delete project. A running doNotInterrupt job makes this 409 unless the query has "
     "force=true.",
     apiDeleteProject},
    {"POST", "/api/v1/projects/{owner}/{repo}/star", api_write, token, "Toggle star", apiStar},
    // Project logo, members, secrets list.
    {"GET", "/api/v1/projects/{owner}/{repo}/logo", repo_read, pub_or_token, "Project logo",
     apiProjectLogo},
    {"POST", "/api/v1/projects/{owner}/{repo}/logo", api_write, token, "Upload project logo",
     apiProjectLogo},
    {"GET", "/api/v1/projects/{owner}/{repo}/members", api_read, token, "List project members",
     apiProjectMembers},
    {"POST", "/api/v1/projects/{owner}/{repo}/members", api_write, token, "Add project member",
     apiProjectMembers},
    {"DELETE", "/api/v1/projects/{owner}/{repo}/members/{username}", api_write, token,
     "Remove project member", apiDeleteProjectMember},
    {"GET", "/api/v1/projects/{owner}/{repo}/secrets", api_read, token, "List project secrets",
     apiProjectSecrets},
    {"GET", "/api/v1/projects/{owner}/{repo}/secrets/inherited", api_read, token,
     "List group secrets this project inherits (names only). overridden is true when a project "
     "secret with the same name wins.",
     apiProjectInheritedSecrets},
    // Project secrets and webhooks, their update and copy; project approvals, protected branches
    // and tags.
    {"POST", "/api/v1/projects/{owner}/{repo}/secrets", api_write, token, "Set project secret",
     apiProjectSecrets},
    {"DELETE", "/api/v1/projects/{owner}/{repo}/secrets/{name}", api_write, token,
     "Delete project secret", apiDeleteProjectSecret},
    {"GET", "/api/v1/projects/{owner}/{repo}/webhooks", api_read, token, "List project webhooks",
     apiProjectHooks},
    {"POST", "/api/v1/projects/{owner}/{repo}/webhooks", api_write, token, "Create project webhook",
     apiProjectHooks},
    {"DELETE", "/api/v1/projects/{owner}/{repo}/webhooks/{id}", api_write, token,
     "Delete project webhook", apiDeleteProjectHook},
    {"PATCH", "/api/v1/projects/{owner}/{repo}/webhooks/{id}", api_write, token,
     "Update project webhook. Omitted fields and an empty token keep the stored value.",
     apiPatchProjectHook},
    {"POST", "/api/v1/projects/{owner}/{repo}/webhooks/{id}/copy", api_write, token,
     "Copy project webhook to a project or group, secrets stay server-side", apiCopyProjectHook},
    {"GET", "/api/v1/projects/{owner}/{repo}/approvals", api_read, token, "Get project approvals",
     apiProjectApproval},
    {"PUT", "/api/v1/projects/{owner}/{repo}/approvals", api_write, token, "Save project approvals",
     apiProjectApproval},
    {"GET", "/api/v1/projects/{owner}/{repo}/protected_branches", api_read, token,
     "List protected branches", apiProtectBranches},
    {"POST", "/api/v1/projects/{owner}/{repo}/protected_branches", api_write, token,
     "Protect branch pattern", apiProtectBranches},
    {"DELETE", "/api/v1/projects/{owner}/{repo}/protected_branches", api_write, token,
     "Unprotect branch pattern. Query or body pattern, for names with a slash when the ingress "
     "rejects %2F.",
     apiUnprotectBranch},
    {"DELETE", "/api/v1/projects/{owner}/{repo}/protected_branches/{pattern...}", api_write, token,
     "Unprotect branch pattern", apiUnprotectBranch},
    {"GET", "/api/v1/projects/{owner}/{repo}/protected_tags", api_read, token,
     "List protected tags", apiProtectTags},
    {"POST", "/api/v1/projects/{owner}/{repo}/protected_tags", api_write, token,
     "Protect tag pattern", apiProtectTags},
    {"DELETE", "/api/v1/projects/{owner}/{repo}/protected_tags", api_write, token,
     "Unprotect tag pattern. Query or body pattern, for names with a slash when the ingress "
     "rejects %2F.",
     apiUnprotectTag},
    {"DELETE", "/api/v1/projects/{owner}/{repo}/protected_tags/{pattern...}", api_write, token,
     "Unprotect tag pattern", apiUnprotectTag},
    // Repository content.
    {"GET", "/api/v1/projects/{owner}/{repo}/repository/branches", repo_read, pub_or_token,
     "List branches", apiBranches},
    {"POST", "/api/v1/projects/{owner}/{repo}/repository/branches", repo_write, token,
     "Create branch", apiBranches},
    {"PUT", "/api/v1/projects/{owner}/{repo}/repository/branches", repo_write, token,
     "Rename branch. Query name is the current branch, for names with a slash when the ingress "
     "rejects %2F.",
     apiBranches},
    {"DELETE", "/api/v1/projects/{owner}/{repo}/repository/branches", repo_write, token,
     "Delete branch by query name or JSON name. Use this when the branch name contains a slash "
     "and the ingress rejects %2F.",
     apiBranches},
    {"PUT", "/api/v1/projects/{owner}/{repo}/repository/branches/{branch...}", repo_write, token,
     "Rename branch", apiBranch},
    {"DELETE", "/api/v1/projects/{owner}/{repo}/repository/branches/{branch...}", repo_write, token,
     "Delete branch", apiBranch},
    {"GET", "/api/v1/projects/{owner}/{repo}/repository/tags", repo_read, pub_or_token, "List tags",
     apiTags},
    {"POST", "/api/v1/projects/{owner}/{repo}/repository/tags", repo_write, token, "Create tag",
     apiTags},
    {"DELETE", "/api/v1/projects/{owner}/{repo}/repository/tags/{tag}", repo_write, token,
     "Delete tag", apiDeleteTag},
    {"GET", "/api/v1/projects/{owner}/{repo}/repository/tags/{tag}/archive", repo_read,
     pub_or_token, "Download tag archive", apiTagArchive},
    {"GET", "/api/v1/projects/{owner}/{repo}/repository/tree", repo_read, pub_or_token, "List tree",
     apiTree},
    {"GET", "/api/v1/projects/{owner}/{repo}/repository/files", repo_read, pub_or_token,
     "Read file by query path and optional ref, for paths with a slash when the ingress rejects "
     "%2F.",
     apiFile},
    {"GET", "/api/v1/projects/{owner}/{repo}/repository/files/{path...}", repo_read, pub_or_token,
     "Read file", apiFile},
    {"GET", "/api/v1/projects/{owner}/{repo}/repository/commits", repo_read, pub_or_token,
     "List commits", apiCommits},
    {"POST", "/api/v1/projects/{owner}/{repo}/repository/commits", repo_write, token,
     "Create commit", apiCommits},
    {"GET", "/api/v1/projects/{owner}/{repo}/repository/commits/{sha}", repo_read, pub_or_token,
     "Get commit", apiCommit},
    {"GET", "/api/v1/projects/{owner}/{repo}/repository/commits/{sha}/diff", repo_read,
     pub_or_token, "Commit diff", apiCommitDiff},
    {"GET", "/api/v1/projects/{owner}/{repo}/repository/commits/{sha}/message", repo_read,
     pub_or_token, "Whole commit message", apiCommitMessage},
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
    {"GET", "/api/v1/projects/{owner}/{repo}/merge_requests", api_read, pub_or_token,
     "List merge requests. Optional query: state (open, merged, closed, all), source_branch, "
     "target_branch.",
     apiMRs},
    {"POST", "/api/v1/projects/{owner}/{repo}/merge_requests", api_write, token,
     "Create merge request", apiMRs},
    {"GET", "/api/v1/projects/{owner}/{repo}/merge_requests/{number}", api_read, pub_or_token,
     "Get merge request", apiMR},
    {"PUT", "/api/v1/projects/{owner}/{repo}/merge_requests/{number}", api_write, token,
     "Update merge request", apiMR},
    {"GET", "/api/v1/projects/{owner}/{repo}/merge_requests/{number}/notes", api_read, pub_or_token,
     "List notes", apiMRNotes},
    {"POST", "/api/v1/projects/{owner}/{repo}/merge_requests/{number}/notes", api_write, token,
     "Create note", apiMRNotes},
    {"POST", "/api/v1/projects/{owner}/{repo}/merge_requests/{number}/reviews", api_write, token,
     "Submit review", apiReview},
    {"POST", "/api/v1/projects/{owner}/{repo}/merge_requests/{number}/reviews/dismiss", api_write,
     token, "Dismiss review", apiDismissReview},
    {"POST", "/api/v1/projects/{owner}/{repo}/merge_requests/{number}/suggestions", repo_write,
     token, "Apply suggestions", apiSuggestions},
    {"POST", "/api/v1/projects/{owner}/{repo}/merge_requests/{number}/merge", repo_write, token,
     "Merge merge request", apiMerge},
    {"POST", "/api/v1/projects/{owner}/{repo}/merge_requests/{number}/close", api_write, token,
     "Close merge request", apiCloseMR},
    {"POST", "/api/v1/projects/{owner}/{repo}/merge_requests/{number}/reopen", api_write, token,
     "Reopen merge request", apiReopenMR},
    // Pipelines, jobs, artifacts.
    {"GET", "/api/v1/projects/{owner}/{repo}/pipelines", api_read, pub_or_token,
     "List pipelines, newest first. Optional query: sha (7-40 hex, prefix), ref (branch, tag or "
     "full ref), mr (merge request number; its pipelines plus pushes to its source branch).",
     apiPipelines},
    {"POST", "/api/v1/projects/{owner}/{repo}/pipelines", api_write, token, "Start pipeline",
     apiPipelines},
    {"GET", "/api/v1/projects/{owner}/{repo}/pipelines/{id}", api_read, pub_or_token,
     "Get pipeline", apiPipeline},
    {"POST", "/api/v1/projects/{owner}/{repo}/pipelines/{id}/cancel", api_write, token,
     "Cancel pipeline. A running doNotInterrupt job makes this 409 unless the query has "
     "force=true.",
     apiCancelPipeline},
    {"POST", "/api/v1/projects/{owner}/{repo}/pipelines/{id}/retry", api_write, token,
     "Retry pipeline", apiRetryPipeline},
    {"GET", "/api/v1/projects/{owner}/{repo}/pipelines/{id}/jobs", api_read, pub_or_token,
     "List jobs", apiJobs},
    {"GET", "/api/v1/projects/{owner}/{repo}/pipelines/{id}/jobs/{job}", api_read, pub_or_token,
     "Get job", apiJob},
    {"GET", "/api/v1/projects/{owner}/{repo}/pipelines/{id}/jobs/{job}/log", api_read, pub_or_token,
     "Job log", apiJobLog},
    {"POST", "/api/v1/projects/{owner}/{repo}/pipelines/{id}/jobs/{job}/play", api_write, token,
     "Play manual job", apiPlayJob},
    {"POST", "/api/v1/projects/{owner}/{repo}/pipelines/{id}/jobs/{job}/retry", api_write, token,
     "Retry job", apiRetryJob},
    {"POST", "/api/v1/projects/{owner}/{repo}/pipelines/{id}/jobs/{job}/cancel", api_write, token,
     "Cancel job. A running doNotInterrupt job needs force=true in the query, otherwise 409.",
     apiCancelJob},
    {"GET", "/api/v1/projects/{owner}/{repo}/pipelines/{id}/jobs/{job}/artifacts", api_read,
     pub_or_token, "List artifacts", apiArtifacts},
    {"GET", "/api/v1/projects/{owner}/{repo}/pipelines/{id}/jobs/{job}/artifacts/{path...}",
     api_read, pub_or_token, "Download artifact", apiArtifact},
    // CI file, lint, release list; publish release; release asset download.
    {"GET", "/api/v1/ci/presets", none, pub, "CI image presets", apiPresets},
    {"GET", "/api/v1/projects/{owner}/{repo}/ci/file", repo_read, pub_or_token, "Read CI file",
     apiCIFile},
    {"PUT", "/api/v1/projects/{owner}/{repo}/ci/file", repo_write, token, "Save CI file",
     apiCIFile},
    {"POST", "/api/v1/projects/{owner}/{repo}/ci/lint", api_read, token, "Lint CI file", apiLintCI},
    {"GET", "/api/v1/projects/{owner}/{repo}/releases", api_read, pub_or_token, "List releases",
     apiReleases},
    {"GET", "/api/v1/projects/{owner}/{repo}/releases/{tag}/assets/{name}", api_read, pub_or_token,
     "Download release asset", apiReleaseAsset},
    // Release and asset deletion.
    {"DELETE", "/api/v1/projects/{owner}/{repo}/releases/{tag}", api_write, token,
     "Delete release (assets included). Query delete_tag=true also deletes the git tag.",
     apiDeleteRelease},
    {"DELETE", "/api/v1/projects/{owner}/{repo}/releases/{tag}/assets/{name}", api_write, token,
     "Delete one release asset (tag and source stay)", apiDeleteReleaseAsset},
    // Publish release by user token, and by job token (listed, served by the web router);
    // release for an existing tag.
    {"POST", "/api/v1/projects/{owner}/{repo}/releases", api_write, token, "Publish release",
     createRelease, "err.personalTokenNeeded"},
    {"POST", "/api/v1/repos/{owner}/{repo}/releases", api_write, token_or_job,
     "Publish release from a job token. A job token may send replace=true to replace its own "
     "release: running job of this project, pipeline on an unprotected branch (not forks/*), "
     "actor maintainer or higher, existing release made by a job on the same branch. Audited.",
     createRelease},
    {"POST", "/api/v1/repos/{owner}/{repo}/releases/{tag}/assets", api_write, token_or_job,
     "Publish a new release for a git tag that already exists. Job token only: the running job "
     "must belong to this repository and to a push pipeline of refs/tags/{tag}. Maintainer or "
     "instance admin. Create-only, so an existing release is 409. Does not create, move, or "
     "delete the tag. Assets come from successful jobs of that same pipeline.",
     publishExistingTag},
    // Instance storage.
    {"GET", "/api/v1/admin/storage", admin, token, "Read instance storage", apiAdminStorage},
    {"PUT", "/api/v1/admin/storage", admin, token, "Set instance storage", apiAdminStorage},
    // Self-update (apiForceUpdate).
    {"POST", "/api/v1/admin/self-update/force", admin, token,
     "Install the pending self-update now, without waiting for running jobs", apiForceUpdate},

    // Read cache settings.
    {"GET", "/api/v1/admin/cache", admin, token, "Read cache settings and usage", apiAdminCache},
    {"PUT", "/api/v1/admin/cache", admin, token, "Set cache path", apiAdminCache},

    // Backup servers (apiAdminBackup*).
    {"GET", "/api/v1/admin/backup", admin, token, "List backup servers (instance admin)",
     apiAdminBackup},
    {"POST", "/api/v1/admin/backup/servers", admin, token,
     "Add a backup server. Body {name}. Returns its Backupserver-Key once (instance admin)",
     apiAdminBackupAdd},
    {"GET", "/api/v1/admin/backup/servers/{id}", admin, token,
     "Backup server with its status, archives and settings, as the backup server reports them "
     "(instance admin)",
     apiAdminBackupServer},
    {"PUT", "/api/v1/admin/backup/servers/{id}", admin, token,
     "Rename a backup server. Body {name} (instance admin)", apiAdminBackupRename},
    {"POST", "/api/v1/admin/backup/servers/{id}/key", admin, token,
     "New Backupserver-Key for this backup server; shown once, the old key stops working "
     "(instance admin)",
     apiAdminBackupKey},
    {"DELETE", "/api/v1/admin/backup/servers/{id}", admin, token,
     "Disconnect and forget a backup server; its archives stay there (instance admin)",
     apiAdminBackupRemove},
    {"POST", "/api/v1/admin/backup/servers/{id}/actions/{name}", admin, token,
     "Run an action of the backup server (status, config, config.update, sync, archive, prune, "
     "archives, archive.delete, rollback, disconnect). rollback is irreversible and needs "
     "{archive, confirm: archive name again} (instance admin)",
     apiAdminBackupAction},

    // Read cache clear.
    {"POST", "/api/v1/admin/cache/clear", admin, token, "Clear the read cache", apiAdminCacheClear},
};

}  // namespace

// Gives a view of the table and copies nothing. The table has static storage and is a compile-time
// constant, so the span stays valid for the whole run, can be read from several threads without a
// lock, and is already filled when other static objects are being constructed. Rows come in table
// order, which callers pass on to readers of the index, so do not sort the table for convenience.
// Some rows have a null handler, and a caller must check for that before mounting or calling one.
std::span<const apiRoute> apiRoutes() { return {std::begin(kRoutes), std::end(kRoutes)}; }

// The OpenAPI row lives outside the table, so a loop over apiRoutes() does not meet it, and code
// that mounts or lists every operation has to add this one itself. Moving it into the table as
// well would make such code handle the same method and path twice. The reference is to a constant
// with static storage: it never dangles, and each call returns the same object. Its handler is not
// null, so it can be mounted like an ordinary row.
const apiRoute& openAPIRoute() { return kOpenAPI; }

}  // namespace wendrix::server
