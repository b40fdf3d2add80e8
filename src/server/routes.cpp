// The route table of the site, registered in one place in a fixed order, and the middleware
// chain around it.
//
// Where things live. The web layer is cut into areas, one folder and one CMake module each,
// listed bottom-up in CMakeLists.txt: core (the Server, middleware, pages, answers, sessions,
// the API gateway), repo (the repository's door, cached git reads, ref operations,
// contributions, stars, logos), admin, people, help, ci, code (the repository's code pages),
// mr (merge requests) and more; the list in CMakeLists.txt names them all, each folder's
// CMakeLists.txt says what it holds. A family's operations (op...), pages, forms and API
// handlers sit side by side in its area. An area includes the core and the areas it lists in
// its CMakeLists.txt, never one that uses it; where a lower area must call a higher one it goes
// through a callback of the Server that this file sets (AfterRefs, PageCard). This folder alone
// knows every area: this route table, the API's operation table (api_routes.cpp) and what reads
// that table whole (api_table.cpp, info.cpp).
//
// Adding a page or API family: declare its handlers in the family's own header in its area
// (server/<area>/<family>.h) as free functions taking the Server first,
//   void issues(Server& srv, http::ResponseWriter& w, http::Request& r);
// the header needs no more than http/fwd.h and the records it names. Define them in
// server/<area>/<family>.cpp in one shape: load, check, act, answer. Failures are Error
// values (TRY; found() for store reads, opError for a status) and one adapter of answer.h
// answers them (answerPage, answerForm, answerStatus; uiOK for a form's Status), with the
// shared helpers of Server (view, render, redirect, flash) and errors.h (tr, trErr,
// statusOf). Include the header here and add one row per route below:
//   {"GET /{owner}/{repo}/-/issues", family(issues)},
// Nothing else changes: not server.h, not another family.
//
// Adding an area: a folder server/<area>/ with a CMakeLists.txt calling
//   wendrix_module(server_<area> DEPS <the areas and modules it uses>)
// and its name in the list of server/CMakeLists.txt, after every area it uses. State of its
// own (a queue, a cache, a manager) is an object of the area's type reached through
// Server::area with an accessor in the area's header (as ciArea and repoArea are), never a
// field of Server; serve hands it what it must before serving.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/router.h"
#include "server/admin/admin_users.h"
#include "server/admin/group_owner.h"
#include "server/admin/repo_jobs.h"
#include "server/admin/setup.h"
#include "server/api_table.h"
#include "server/backup/backup_admin.h"
#include "server/backup/backup_area.h"
#include "server/backup/backup_protocol.h"
#include "server/backup/selfupdate.h"
#include "server/cards/card_pages.h"
#include "server/cards/cards_area.h"
#include "server/cards/social.h"
#include "server/ci/ci_area.h"
#include "server/ci/job_page.h"
#include "server/ci/pipeline_forms.h"
#include "server/ci/pipeline_page.h"
#include "server/ci/stale_manual.h"
#include "server/cifile/ci_editor.h"
#include "server/code/branches.h"
#include "server/code/code_area.h"
#include "server/code/commits.h"
#include "server/code/markdown_preview.h"
#include "server/code/raw.h"
#include "server/code/repo_pages.h"
#include "server/code/side_tree.h"
#include "server/core/lang.h"
#include "server/core/server.h"
#include "server/core/static.h"
#include "server/git/afterpush.h"
#include "server/git/git_http.h"
#include "server/git/push_queue.h"
#include "server/help/help.h"
#include "server/info.h"
#include "server/issues/issue_api.h"
#include "server/issues/issue_hook.h"
#include "server/issues/issue_page.h"
#include "server/issues/issue_pages.h"
#include "server/issues/tasks.h"
#include "server/mr/approvals.h"
#include "server/mr/compare.h"
#include "server/mr/fork_mr.h"
#include "server/mr/forks.h"
#include "server/mr/mr_area.h"
#include "server/mr/mr_board.h"
#include "server/mr/mr_forms.h"
#include "server/mr/mr_merge.h"
#include "server/mr/mr_merged.h"
#include "server/mr/mr_page.h"
#include "server/mr/reviews.h"
#include "server/mr/suggest.h"
#include "server/people/account.h"
#include "server/people/avatars.h"
#include "server/people/create.h"
#include "server/people/dashboard.h"
#include "server/people/login.h"
#include "server/people/people.h"
#include "server/people/people_area.h"
#include "server/releases/release_delete.h"
#include "server/releases/release_pages.h"
#include "server/releases/release_publish.h"
#include "server/repo/logos.h"
#include "server/repo/repo_guard.h"
#include "server/repo/stars.h"
#include "server/runners/admin_runner.h"
#include "server/runners/runner_protocol.h"
#include "server/runners/runners.h"
#include "server/settings/scope_forms.h"
#include "server/settings/secrets.h"
#include "server/settings/secrets_api.h"
#include "server/settingspages/group_page.h"
#include "server/settingspages/settings_page.h"
#include "server/textapi/text_api.h"
#include "server/webhooks/hook_api.h"
#include "server/webhooks/webhook_forms.h"
#include "server/webhooks/webhook_token_api.h"

namespace wendrix::server {

namespace {

// "GET /healthz": touches neither store nor storage, so it answers before a storage path is
// chosen and while a restore waits.
void healthz(http::ResponseWriter& w, http::Request&) {
  w.WriteHeader(200);
  (void)w.Write("ok\n");
}

struct Route {
  std::string_view pattern;
  http::Handler handler;
};

}  // namespace

http::Handler Server::Handler() {
  // A family's handler bound to this server.
  auto family = [this](void (*handler)(Server&, http::ResponseWriter&, http::Request&)) {
    return http::Handler(
        [this, handler](http::ResponseWriter& w, http::Request& r) { handler(*this, w, r); });
  };
  // The page templates first: one that does not parse stops start-up before anything serves.
  // An in-process API call builds the router again and keeps the templates it finds.
  if (!tmpl) mustTemplates();
  // The areas below the git area reach the after-push processing through this callback, and
  // the core's page model the link previews through PageCard, the branches page the
  // merge-request bookkeeping through the code area's. The card cache is made now, so the first
  // requests for card pictures share one.
  std::call_once(wired_, [this] {
    if (!AfterRefs) {
      AfterRefs = [this](const store::Repo& repo, const store::User& pusher, const RefMap& before,
                         const RefMap& after) {
        refsLanded(*this, repo, pusher, gitrepo::RefChanges{before, after});
      };
    }
    if (!PageCard) {
      PageCard = [this](const base::Context& ctx, const std::string& path,
                        const std::string& raw_query,
                        View& v) { setPageCard(*this, ctx, path, raw_query, v); };
    }
    (void)cardsArea(*this);
    codeArea(*this).AbsorbMerged = [this](const base::Context& ctx, const store::Repo& repo) {
      absorbMergedMRs(*this, ctx, repo);
    };
    // A merge closes the issues its texts name through the issues area, which sits above it.
    mrArea(*this).IssueEnv = [this] { return issueEnv(*this); };
    peopleArea(*this).AccountRunners = [this](http::ResponseWriter& w, http::Request& r, View& v,
                                              const store::User& user) {
      fillUserRunners(*this, w, r, v, user);
    };
    // A repository's deletion stops its jobs through the CI area, which sits above it.
    repoJobs(*this).Stop = [this](std::int64_t repo_id, const std::vector<store::HeldJob>& held) {
      stopRepoJobs(*this, repo_id, held);
    };
    // The core reaches the backup area (change notices, the banner rows) through callbacks.
    wireBackup(*this);
  });
  const Route routes[] = {
      {"GET /assets/{file}", asset},
      {"POST /-/lang", family(switchLang)},
      {"GET /healthz", healthz},
      {"GET /login", family(login)},
      {"GET /auth/callback", family(callback)},
      {"POST /logout", family(logout)},
      {"GET /users/{username}/avatar", family(userAvatar)},
      {"GET /-/info", family(infoPage)},
      {"GET /api/v1/webhooks/openapi.json", family(webhookSpec)},
      {"GET /help", family(helpIndex)},
      {"GET /help/{doc}", family(helpPage)},
      {"GET /users/{username}", family(profile)},
      {"GET /users/{username}/{$}", family(trimSlash)},
      {"GET /groups/{path}/{$}", family(trimSlash)},
      {"GET /{name}", family(userShort)},
      {"GET /{name}/{$}", family(userShort)},
      {"GET /settings", family(account)},
      {"POST /settings/profile", family(saveProfile)},
      {"POST /settings/language", family(saveLanguage)},
      {"POST /settings/tokens", family(createToken)},
      {"POST /settings/tokens/delete", family(deleteToken)},
      {"POST /settings/ssh", family(addSSH)},
      {"POST /settings/ssh/delete", family(deleteSSH)},
      {"GET /settings/export", family(exportAccount)},
      {"GET /{owner}/{repo}/info/refs", family(gitHTTP)},
      {"POST /{owner}/{repo}/git-upload-pack", family(gitHTTP)},
      {"POST /{owner}/{repo}/git-receive-pack", family(gitHTTP)},
      {"GET /{$}", family(home)},
      {"GET /new", family(newPage)},
      {"GET /new/slug", family(slugPreview)},
      {"POST /new/repo", family(createRepo)},
      {"POST /new/group", family(createGroup)},
      {"POST /{owner}/{repo}/-/star", family(toggleStar)},
      {"GET /{owner}/{repo}/-/logo", family(repoLogo)},
      {"POST /{owner}/{repo}/-/logo", family(uploadRepoLogo)},
      {"GET /groups/{path}/logo", family(groupLogo)},
      {"POST /groups/{path}/logo", family(uploadGroupLogo)},
      {"GET /{owner}/{repo}/{$}", family(repoRootAlias)},
      {"GET /{owner}/{repo}/-", family(repoRootAlias)},
      {"GET /{owner}/{repo}/-/{$}", family(repoRootAlias)},
      {"GET /{owner}/{repo}/-/raw/{path...}", family(raw)},
      {"GET /{owner}/{repo}", family(repoHome)},
      {"GET /{owner}/{repo}/-/tree", family(treeRoot)},
      {"GET /{owner}/{repo}/-/tree/{path...}", family(tree)},
      {"GET /{owner}/{repo}/-/blob/{path...}", family(blob)},
      {"GET /{owner}/{repo}/-/tree-rows", family(sideTreeRows)},
      {"GET /setup", family(setupPage)},
      {"POST /setup", family(setupSave)},
      {"POST /setup/cache", family(setupCacheSave)},
      {"POST /setup/cache/clear", family(setupCacheClear)},
      {"GET /admin", family(adminHome)},
      {"GET /admin/{$}", family(adminHome)},
      {"GET /admin/users", family(adminUsers)},
      {"POST /admin/users/role", family(adminUserRole)},
      {"GET /admin/storage", family(adminStorage)},
      {"GET /admin/pipelines", family(adminPipelines)},
      {"POST /admin/pipelines", family(adminPipelinesSave)},
      {"POST /groups/{path}/owner", family(transferGroup)},
      {"GET /{owner}/{repo}/-/commits", family(commits)},
      {"GET /{owner}/{repo}/-/commit/{sha}", family(commit)},
      {"GET /{owner}/{repo}/-/commit/{sha}/message", family(commitMessage)},
      {"GET /{owner}/{repo}/-/branches", family(branches)},
      {"POST /{owner}/{repo}/-/branches", family(createBranch)},
      {"POST /{owner}/{repo}/-/branches/delete", family(deleteBranch)},
      {"POST /{owner}/{repo}/-/branches/rename", family(renameBranch)},
      {"GET /{owner}/{repo}/-/branches/archive", family(branchArchive)},
      {"GET /{owner}/{repo}/-/tags", family(tags)},
      {"POST /{owner}/{repo}/-/tags", family(createTag)},
      {"POST /{owner}/{repo}/-/tags/delete", family(deleteTag)},
      {"GET /{owner}/{repo}/-/tags/archive", family(tagArchive)},
      {"GET /{owner}/{repo}/-/archive/{rev}/{file}", family(commitArchive)},
      {"POST /{owner}/{repo}/-/protected-tags", family(addProtectedTag)},
      {"POST /{owner}/{repo}/-/protected-tags/remove", family(removeProtectedTag)},
      {"GET /{owner}/{repo}/-/ci/editor", family(ciEditor)},
      {"POST /{owner}/{repo}/-/ci/editor", family(saveCIEditor)},
      {"POST /{owner}/{repo}/-/ci/lint", family(lintCI)},
      {"GET /{owner}/{repo}/-/pipelines", family(pipelines)},
      {"GET /{owner}/{repo}/-/pipelines/{id}", family(pipeline)},
      {"GET /{owner}/{repo}/-/pipelines/{id}/jobs/{job}", family(showJob)},
      {"GET /{owner}/{repo}/-/pipelines/{id}/jobs/{job}/log", family(jobLog)},
      {"POST /{owner}/{repo}/-/pipelines", family(runPipeline)},
      {"POST /{owner}/{repo}/-/pipelines/{id}/retry", family(retryPipeline)},
      {"POST /{owner}/{repo}/-/pipelines/{id}/cancel", family(cancelPipelineWeb)},
      {"POST /{owner}/{repo}/-/pipelines/{id}/jobs/{job}/cancel", family(cancelJobWeb)},
      {"POST /{owner}/{repo}/-/pipelines/{id}/jobs/{job}/play", family(playJob)},
      {"GET /{owner}/{repo}/-/releases", family(releases)},
      {"GET /{owner}/{repo}/-/releases/{$}", family(releasesSlash)},
      {"GET /{owner}/{repo}/-/releases/{tag}/assets/{name}", family(releaseAsset)},
      {"POST /{owner}/{repo}/-/releases/{tag}/delete", family(uiDeleteRelease)},
      {"POST /{owner}/{repo}/-/releases/{tag}/assets/{name}/delete", family(uiDeleteReleaseAsset)},
      // Jobs publish here outside the gateway: a job token, or the SSH caller, never a session.
      {"POST /api/v1/repos/{owner}/{repo}/releases", family(createRelease)},
      // Plain-text reads for jobs and scripts, which authenticate their Bearer value themselves.
      {"GET /api/v1/repos/{owner}/{repo}/jobs/{id}/log", family(jobLogAPI)},
      {"GET /api/v1/repos/{owner}/{repo}/commits/{sha}/diff", family(commitDiffAPI)},
      {"GET /api/v1/repos/{owner}/{repo}/merge-requests/{number}/diff", family(mrDiffAPI)},
      // The issue API authenticates its callers itself (issue_auth.h), not through the gateway.
      {"GET /api/v1/repos/{owner}/{repo}/issues", family(issuesAPI)},
      {"POST /api/v1/repos/{owner}/{repo}/issues", family(issuesAPI)},
      {"GET /api/v1/repos/{owner}/{repo}/issues/{number}", family(issueAPI)},
      {"PUT /api/v1/repos/{owner}/{repo}/issues/{number}", family(issueAPI)},
      {"DELETE /api/v1/repos/{owner}/{repo}/issues/{number}", family(issueAPI)},
      {"POST /api/v1/repos/{owner}/{repo}/issues/{number}/notes", family(issueNoteAPI)},
      {"GET /api/v1/repos/{owner}/{repo}/labels", family(labelsAPI)},
      {"POST /api/v1/repos/{owner}/{repo}/labels", family(labelsAPI)},
      {"GET /api/v1/repos/{owner}/{repo}/milestones", family(milestonesAPI)},
      {"POST /api/v1/repos/{owner}/{repo}/milestones", family(milestonesAPI)},
      {"GET /-/card.png", family(cardPNG)},
      // Before the API's table: a plain-text route of the web, outside the gateway.
      {"GET /api/v1/oembed", family(oembed)},
      {"POST /{owner}/{repo}/-/secrets", family(repoSecret)},
      {"POST /{owner}/{repo}/-/secrets/reveal", family(repoSecretReveal)},
      {"POST /{owner}/{repo}/-/secrets/delete", family(repoSecretDelete)},
      {"POST /groups/{path}/secrets", family(groupSecret)},
      {"POST /groups/{path}/secrets/reveal", family(groupSecretReveal)},
      {"POST /groups/{path}/secrets/delete", family(groupSecretDelete)},
      // The CI-secrets API authenticates its callers itself (the group rows of the API's table
      // name three of these patterns for the index).
      {"GET /api/v1/repos/{owner}/{repo}/secrets", family(repoSecretsAPI)},
      {"POST /api/v1/repos/{owner}/{repo}/secrets", family(repoSecretCreateAPI)},
      {"GET /api/v1/repos/{owner}/{repo}/secrets/{name}", family(repoSecretRevealAPI)},
      {"PUT /api/v1/repos/{owner}/{repo}/secrets/{name}", family(repoSecretUpdateAPI)},
      {"POST /api/v1/repos/{owner}/{repo}/secrets/{name}/replace", family(repoSecretReplaceAPI)},
      {"DELETE /api/v1/repos/{owner}/{repo}/secrets/{name}", family(repoSecretDeleteAPI)},
      {"GET /api/v1/groups/{path}/secrets", family(groupSecretsAPI)},
      {"POST /api/v1/groups/{path}/secrets", family(groupSecretCreateAPI)},
      {"GET /api/v1/groups/{path}/secrets/{name}", family(groupSecretRevealAPI)},
      {"PUT /api/v1/groups/{path}/secrets/{name}", family(groupSecretUpdateAPI)},
      {"POST /api/v1/groups/{path}/secrets/{name}/replace", family(groupSecretReplaceAPI)},
      {"DELETE /api/v1/groups/{path}/secrets/{name}", family(groupSecretDeleteAPI)},
      // The webhook token API authenticates its callers itself, like the CI-secrets API.
      {"GET /api/v1/repos/{owner}/{repo}/webhook-secrets", family(repoWebhookSecrets)},
      {"POST /api/v1/repos/{owner}/{repo}/webhooks", family(repoWebhookAPI)},
      {"PUT /api/v1/repos/{owner}/{repo}/webhooks/{id}", family(repoWebhookUpdate)},
      {"GET /api/v1/groups/{path}/webhook-secrets", family(groupWebhookSecrets)},
      {"POST /api/v1/groups/{path}/hooks", family(groupWebhookAPI)},
      {"PUT /api/v1/groups/{path}/hooks/{id}", family(groupWebhookUpdate)},
      {"POST /{owner}/{repo}/-/webhooks/copy", family(repoWebhookCopy)},
      {"POST /groups/{path}/webhooks/copy", family(groupWebhookCopy)},
      {"GET /{owner}/{repo}/-/issues", family(issuesPage)},
      {"GET /{owner}/{repo}/-/issues/new", family(newIssue)},
      {"POST /{owner}/{repo}/-/issues", family(createIssue)},
      {"POST /{owner}/{repo}/-/issues/labels", family(createIssueLabel)},
      {"POST /{owner}/{repo}/-/issues/milestones", family(createIssueMilestone)},
      {"GET /{owner}/{repo}/-/issues/{number}", family(showIssue)},
      {"POST /{owner}/{repo}/-/issues/{number}", family(postIssue)},
      {"POST /{owner}/{repo}/-/tasks", family(toggleTask)},
      {"POST /{owner}/{repo}/-/markdown", family(previewMarkdown)},
      {"GET /{owner}/{repo}/-/merge-requests", family(mergeRequests)},
      {"POST /{owner}/{repo}/-/merge-requests", family(createMR)},
      {"GET /{owner}/{repo}/-/merge-requests/new", family(newMR)},
      {"GET /{owner}/{repo}/-/merge-requests/{number}", family(showMR)},
      {"POST /{owner}/{repo}/-/merge-requests/{number}", family(updateMR)},
      {"GET /{owner}/{repo}/-/compare", family(compare)},
      {"POST /{owner}/{repo}/-/fork", family(forkPost)},
      {"GET /{owner}/{repo}/-/forks", family(forksPage)},
      {"POST /{owner}/{repo}/-/sync-upstream", family(syncUpstreamPost)},
      {"POST /{owner}/{repo}/-/upstream-merge-requests", family(forkMRPost)},
      {"POST /{owner}/{repo}/-/merge-requests/{number}/notes", family(createNote)},
      {"POST /{owner}/{repo}/-/merge-requests/{number}/close", family(closeMR)},
      {"POST /{owner}/{repo}/-/merge-requests/{number}/reopen", family(reopenMR)},
      {"POST /{owner}/{repo}/-/merge-requests/{number}/reviews", family(postReview)},
      {"POST /{owner}/{repo}/-/merge-requests/{number}/reviews/dismiss", family(dismissReview)},
      {"POST /{owner}/{repo}/-/merge-requests/{number}/merge", family(mergeMR)},
      {"POST /{owner}/{repo}/-/merge-requests/{number}/suggestions", family(applySuggestions)},
      {"POST /{owner}/{repo}/-/approvals", family(saveRepoApproval)},
      {"POST /groups/{path}/approvals", family(saveGroupApproval)},
      {"GET /{owner}/{repo}/-/settings", family(settings)},
      {"POST /{owner}/{repo}/-/settings", family(updateRepo)},
      {"POST /{owner}/{repo}/-/members", family(repoMemberPost)},
      {"POST /{owner}/{repo}/-/members/remove", family(repoMemberRemove)},
      {"POST /{owner}/{repo}/-/protected", family(addProtected)},
      {"POST /{owner}/{repo}/-/protected/remove", family(removeProtected)},
      {"POST /{owner}/{repo}/-/delete", family(deleteRepo)},
      {"POST /{owner}/{repo}/-/webhooks", family(repoWebhookPost)},
      {"POST /{owner}/{repo}/-/webhooks/delete", family(repoWebhookDelete)},
      {"GET /groups/{path}", family(groupPage)},
      {"POST /groups/{path}/settings", family(saveGroup)},
      {"POST /groups/{path}/delete", family(deleteGroup)},
      {"POST /groups/{path}/members", family(groupMemberPost)},
      {"POST /groups/{path}/members/remove", family(groupMemberRemove)},
      {"POST /groups/{path}/webhooks", family(groupWebhookPost)},
      {"POST /groups/{path}/webhooks/delete", family(groupWebhookDelete)},
      // The backup protocol, guarded by the backup servers' keys rather than the API's tokens.
      {"GET /api/v1/backup/info", family(backupInfo)},
      {"POST /api/v1/backup/connect", family(backupConnect)},
      {"GET /api/v1/backup/manifest", family(backupManifest)},
      {"GET /api/v1/backup/file", family(backupFile)},
      {"POST /api/v1/backup/restore", family(backupRestore)},
      // The self-update handshake, guarded by its own token rather than the API's.
      {"GET /api/v1/admin/self-update", family(selfUpdateStatus)},
      {"POST /api/v1/admin/self-update", family(selfUpdate)},
      // Separate runners: their forms, and their protocol, guarded by runner tokens rather
      // than the API's.
      {"POST /settings/runners/token", family(userRunnerToken)},
      {"POST /settings/runners/delete", family(userRunnerDelete)},
      {"POST /settings/runners/pref", family(userRunnerPref)},
      {"POST /groups/{path}/runners/token", family(groupRunnerToken)},
      {"POST /groups/{path}/runners/delete", family(groupRunnerDelete)},
      {"POST /groups/{path}/runners/options", family(groupRunnerOptions)},
      {"POST /groups/{path}/runners/optin", family(groupRunnerOptIn)},
      // The built-in runner's panel: built afresh for each request, it routes its own forms.
      {"GET /admin/runner", family(adminRunnerPanel)},
      {"POST /admin/runner/settings", family(adminRunnerPanel)},
      {"POST /admin/runner/recommend", family(adminRunnerPanel)},
      {"POST /admin/runner/presets", family(adminRunnerPanel)},
      {"POST /admin/runner/presets/delete", family(adminRunnerPanel)},
      {"POST /admin/runner/pause", family(adminRunnerPanel)},
      {"POST /admin/runner/resume", family(adminRunnerPanel)},
      {"POST /admin/runners/token", family(globalRunnerToken)},
      {"POST /admin/runners/delete", family(globalRunnerDelete)},
      {"POST /admin/runners/update", family(globalRunnerUpdate)},
      {"POST /api/v1/runners/register", family(runnerRegister)},
      {"POST /api/v1/runner/heartbeat", family(runnerHeartbeat)},
      {"POST /api/v1/runner/jobs/request", family(runnerRequest)},
      {"POST /api/v1/runner/jobs/{id}/log", family(runnerLog)},
      {"GET /api/v1/runner/jobs/{id}/inputs", family(runnerInputs)},
      {"PUT /api/v1/runner/jobs/{id}/artifacts", family(runnerArtifacts)},
      {"POST /api/v1/runner/jobs/{id}/finish", family(runnerFinish)},
      {"GET /admin/backup", family(adminBackup)},
      {"POST /admin/backup/servers", family(adminBackupAdd)},
      {"GET /admin/backup/s/{id}", family(adminBackupServer)},
      {"POST /admin/backup/s/{id}/key", family(adminBackupKey)},
      {"POST /admin/backup/s/{id}/rename", family(adminBackupRename)},
      {"POST /admin/backup/s/{id}/remove", family(adminBackupRemove)},
      {"POST /admin/backup/s/{id}/act/{name}", family(adminBackupAct)},
  };

  auto router = std::make_shared<http::Router>();
  for (const Route& route : routes) (void)router->Handle(route.pattern, route.handler);
  // The JSON API's operation table (api_routes.cpp).
  mountAPI(*this, *router);
  if (auto ok = router->Err(); !ok) {
    throw std::logic_error("route table: " + ok.error().Text());
  }
  http::Handler h = [router](http::ResponseWriter& w, http::Request& r) {
    router->ServeHTTP(w, r);
  };
  h = gate(std::move(h));
  h = backupWatch(std::move(h));
  h = secure(std::move(h));
  h = withSession(std::move(h));
  return realIP(std::move(h));
}

}  // namespace wendrix::server
