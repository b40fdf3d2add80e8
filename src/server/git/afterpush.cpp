// The processing after a change of a repository's refs. The transports call AfterPush
// themselves after comparing the refs around a push; the website's and the API's ref changes
// reach it through postReceive (core/push.h) and Server::AfterRefs.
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
#include "server/issues/issue_hook.h"
#include "server/mr/fork_mr.h"
#include "server/mr/mr_merged.h"
#include "server/mr/mr_pipelines.h"
#include "server/mr/mr_timeline.h"
#include "server/repo/activity.h"
#include "server/repo/gitcache.h"
#include "store/pipelines.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {

void AfterPush(Server& srv, const store::Repo& repo, const store::User& pusher,
               const RefMap& before, const RefMap& after) {
  refsChanged(srv, repo);
  srv.BackupChanged();
  // Merge requests from this repository's branches into its upstream follow the push first.
  for (const auto& [ref, id] : after) {
    if (gitrepo::allZero(id) || !ref.starts_with("refs/heads/")) continue;
    auto old = before.find(ref);
    if (old != before.end() && old->second == id) continue;
    refreshForkMRs(srv, ref.substr(std::string_view("refs/heads/").size()), repo, pusher);
  }
  if (after != before) {
    // Bookkeeping: a failed stamp is logged and the rest goes on.
    auto stamped = store::TouchPushed(*srv.Store, base::Context::Background(), repo.ID,
                                      std::chrono::system_clock::now());
    if (!stamped && srv.Log)
      srv.Log->Error("push time", {base::ErrAttr(stamped.error()), {"repo", repo.FullPath()}});
  }
  // Contributions: the commits each changed branch brought in, and every tag the push created.
  for (const auto& [name, id] : after) {
    auto old = before.find(name);
    if (old != before.end() && old->second == id) continue;
    if (name.starts_with("refs/heads/")) {
      recordPushContributions(srv, {{name, old == before.end() ? "" : old->second}}, {{name, id}},
                              repo, pusher);
    } else if (name.starts_with("refs/tags/") && old == before.end()) {
      recordContribution(srv, pusher.ID, repo.ID, "tag", name);
    }
  }
  // Every branch and tag that moved or was created gets its push pipeline, in ref order; a
  // branch then starts the pipelines of the open merge requests from it and runs those into it
  // again against its new head.
  auto bg = base::Context::Background();
  std::vector<mergedSource> merged_sources;
  std::map<std::string, std::string> moved(after.begin(), after.end());
  for (const auto& [ref, id] : moved) {
    if (gitrepo::allZero(id)) continue;
    const bool branch = ref.starts_with("refs/heads/");
    if (!branch && !ref.starts_with("refs/tags/")) continue;
    auto old = before.find(ref);
    std::string previous = old == before.end() ? "" : old->second;
    if (previous == id) continue;
    startPipeline(srv, bg, repo, id, ref, pusher.Username, store::kSourcePush, previous,
                  std::nullopt);
    if (!branch) continue;
    const std::string name = ref.substr(std::string_view("refs/heads/").size());
    if (name.empty()) continue;
    startMergeRequestPipelines(srv, bg, repo, id, name, pusher.Username, previous);
    recordMRPushes(srv, name, previous, id, repo, pusher);
    for (mergedSource& m : markContainedMRs(srv, name, id, repo, pusher))
      merged_sources.push_back(std::move(m));
    rerunMergeRequestsOnTarget(srv, bg, repo, name, pusher.Username);
    // FIXME: Then the push webhook.
    // Closing keywords count only once their commits reach the default branch.
    if (name == repo.DefaultBranch) {
      issueops::closeIssuesOnPush(issueEnv(srv), previous, id, repo, pusher);
    }
  }
  // FIXME: A push webhook for each pushed tag, then one with the all-zero id for each deleted
  // ref. These come with events and webhooks.
  // Last, the source branches of the merge requests this push merged, each once.
  dropMergedSources(srv, merged_sources, repo);
}

}  // namespace wendrix::server
