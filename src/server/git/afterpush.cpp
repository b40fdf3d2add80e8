// The processing after a change of a repository's refs. The transports call AfterPush
// themselves with the push's own updates (the ones its hook accepted and git applied), so two
// pushes at once each report their own; the website's and the API's ref changes reach it
// through postReceive (core/push.h) and Server::AfterRefs.
#include "server/git/afterpush.h"

#include <chrono>
#include <map>
#include <string_view>

#include "base/log.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "issueops/closing.h"
#include "server/ci/ci_plan.h"
#include "server/core/server.h"
#include "server/git/first_branch.h"
#include "server/issues/issue_hook.h"
#include "server/mr/fork_mr.h"
#include "server/mr/mr_merged.h"
#include "server/mr/mr_pipelines.h"
#include "server/mr/mr_pushes.h"
#include "server/repo/activity.h"
#include "server/repo/gitcache.h"
#include "server/webhooks/hook_events.h"
#include "store/pipelines.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {

namespace {

constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kZeroID = "0000000000000000000000000000000000000000";

// Peeling a tag is one quick git call; one that hangs must not hold the push.
constexpr auto kPeelLimit = std::chrono::seconds(60);

std::string entry(const RefMap& refs, const std::string& name) {
  auto it = refs.find(name);
  return it == refs.end() ? "" : it->second;
}

}  // namespace

std::string peeled(Server& srv, const std::string& id, const store::Repo& repo) {
  const std::string dir = repoDir(srv, repo).value_or("");
  if (dir.empty() || id.empty()) return id;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPeelLimit);
  std::string commit =
      gitOne(ctx, srv.Git, dir, gitrepo::WithRevs({"rev-parse", "--verify"}, {id + "^{commit}"}));
  cancel();
  return commit.empty() ? id : commit;
}

void AfterPush(Server& srv, const store::Repo& pushed_to, const store::User& pusher,
               const RefMap& before, const RefMap& after) {
  const store::Repo repo = adoptFirstBranch(srv, pushed_to, before, after);
  refsChanged(srv, repo);
  srv.BackupChanged();
  // In name order, so the work of one push is the same whichever way the maps hash.
  const std::map<std::string, std::string> moved(after.begin(), after.end());
  if (srv.Store) {
    for (const auto& [ref, id] : moved) {
      if (!ref.starts_with(kHeads) || ref.size() == kHeads.size()) continue;
      if (gitrepo::allZero(id) || entry(before, ref) == id) continue;
      refreshForkMRs(srv, std::string_view(ref).substr(kHeads.size()), repo, pusher);
    }
  }
  if (after != before && srv.Store) {
    // Bookkeeping: a failed stamp is logged and the rest goes on.
    auto stamped = store::TouchPushed(*srv.Store, base::Context::Background(), repo.ID,
                                      std::chrono::system_clock::now());
    if (!stamped && srv.Log)
      srv.Log->Error("push time", {base::ErrAttr(stamped.error()), {"repo", repo.FullPath()}});
  }
  auto bg = base::Context::Background();
  std::vector<mergedSource> merged_sources;
  for (const auto& [ref, id] : moved) {
    if (gitrepo::allZero(id)) continue;
    const std::string previous = entry(before, ref);
    if (previous == id) continue;
    if (ref.starts_with("refs/tags/")) {
      startPipeline(srv, bg, repo, peeled(srv, id, repo), ref, pusher.Username, store::kSourcePush,
                    previous, std::nullopt);
      // A tag counts as a contribution when the push created it.
      if (!before.contains(ref)) recordContribution(srv, pusher.ID, repo.ID, "tag", ref);
      pushHook(srv, pusher.Username, ref, previous, id, repo);
      continue;
    }
    if (!ref.starts_with(kHeads) || ref.size() == kHeads.size()) continue;
    const std::string name = ref.substr(kHeads.size());
    const std::string commit = peeled(srv, id, repo);
    recordPushContributions(srv, {{ref, previous}}, {{ref, id}}, repo, pusher);
    startPipeline(srv, bg, repo, commit, ref, pusher.Username, store::kSourcePush, previous,
                  std::nullopt);
    startMergeRequestPipelines(srv, bg, repo, commit, name, pusher.Username, previous);
    recordMRPushes(srv, name, previous, id, repo, pusher);
    for (mergedSource& m : markContainedMRs(srv, name, id, repo, pusher))
      merged_sources.push_back(std::move(m));
    rerunMergeRequestsOnTarget(srv, bg, repo, name, pusher.Username);
    pushHook(srv, pusher.Username, ref, previous, id, repo);
    // Closing keywords count only once their commits reach the default branch.
    if (name == repo.DefaultBranch) {
      issueops::closeIssuesOnPush(issueEnv(srv), previous, id, repo, pusher);
    }
  }
  // Every ref the push removed, of whatever kind, gets its webhook with the all-zero id.
  const std::map<std::string, std::string> gone(before.begin(), before.end());
  for (const auto& [ref, id] : gone) {
    if (gitrepo::allZero(id) || !gitrepo::allZero(entry(after, ref))) continue;
    pushHook(srv, pusher.Username, ref, id, kZeroID, repo);
  }
  // Last, the source branches of the merge requests this push merged, each once; each removal
  // comes back here and raises its own push event.
  dropMergedSources(srv, merged_sources, repo);
}

}  // namespace wendrix::server
