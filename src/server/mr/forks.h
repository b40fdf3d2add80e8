// Forks (forks.cpp): copying a repository with every branch and tag into the actor's account
// or a group where the actor develops (opForkRepo), the namespaces offered for that, the fork
// list, and bringing a fork's branch up to date from its upstream by a fast-forward push that
// the fork's own hook judges (opSyncUpstream); their forms and API rows. Uses fork_info, the
// administration operations (slugs, the project objects), gitrepo, state and diskusage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// Room the disk must have beyond the upstream's size for a fork.
inline constexpr std::uint64_t kForkHeadroom = 512ull << 20;
// 507 "err.forkDisk" when the upstream's size plus kForkHeadroom exceeds the free space; no
// check when either figure is unknown.
Status forkDiskCheck(std::optional<std::uint64_t> upstream_size,
                     std::optional<std::uint64_t> free_space);

// Forks the upstream into the namespace (a group path, or empty for the actor's account) under
// the name (the upstream's when blank), slugged. 503 without storage, 404 when the actor may
// not read the upstream, 400 "slug.bad", 404 "err.groupMissing", 403 below developer in the
// group, 409 "err.forkExists", 507 "err.forkDisk"; 500 "err.forkGit" when the copy fails (the
// new row and folder are removed again).
Result<store::Repo> opForkRepo(Server& srv, const base::Context& ctx, const store::User& actor,
                               const store::Repo& upstream, std::string_view ns,
                               std::string_view name);

// A name that may be handed to git as a branch: not empty, no leading "-", no "..", none of
// blank ~ ^ : ? * [ and backslash.
bool safeBranchName(std::string_view name);

struct SyncResult {
  std::string Branch;
  std::string Before;  // The fork's head before; empty when it had no such branch.
  std::string After;   // The head after; empty when the sync failed.
  bool UpToDate = false;
};
// Fast-forwards the fork's branch (its default branch when blank) to the upstream's inside the
// fork's after-push processing, as the actor's push. 403 below developer, 400 "err.notFork",
// 403 "err.upstreamNoAccess", 400/404 "err.upstreamBranch", 409 "err.syncNotFF" when the fork
// has diverged (nothing is overwritten), 400 with the hook's or git's refusal.
Result<SyncResult> opSyncUpstream(Server& srv, const base::Context& ctx, const store::User& actor,
                                  const store::Repo& fork, std::string_view branch);

// The upstream head of a branch: 7 to 40 hexadecimal characters, else empty.
std::string branchTip(Server& srv, const base::Context& ctx, const store::Repo& repo,
                      const std::string& branch);

// POST /{owner}/{repo}/-/fork, GET /{owner}/{repo}/-/forks, POST /{owner}/{repo}/-/sync-upstream
void forkPost(Server& srv, http::ResponseWriter& w, http::Request& r);
void forksPage(Server& srv, http::ResponseWriter& w, http::Request& r);
void syncUpstreamPost(Server& srv, http::ResponseWriter& w, http::Request& r);
// POST /api/v1/projects/{owner}/{repo}/fork, GET .../forks, POST .../sync-upstream
void apiForkProject(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiListForks(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiSyncUpstream(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
