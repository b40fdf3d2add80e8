// The processing after a change of a repository's refs, and postReceive, which runs an
// operation that changes refs between two reads of them and hands both to AfterPush. The
// transports call AfterPush themselves after comparing the refs around a push.
#include "server/afterpush.h"

#include <chrono>
#include <map>
#include <string_view>

#include "base/log.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "server/activity.h"
#include "server/ci_plan.h"
#include "server/gitcache.h"
#include "server/mr_pipelines.h"
#include "server/server.h"
#include "store/pipelines.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {

void AfterPush(Server& srv, const store::Repo& repo, const store::User& pusher,
               const RefMap& before, const RefMap& after) {
  refsChanged(srv, repo);
  srv.BackupChanged();
  // FIXME: For each branch whose id changed to a non-zero id, refresh the merge requests that
  // come from forks.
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
    // FIXME: Push records of the open merge requests from the branch, and marking the merge
    // requests whose source the branch now contains as merged, go here.
    rerunMergeRequestsOnTarget(srv, bg, repo, name, pusher.Username);
    // FIXME: Then the push webhook, and on the default branch the closing of the issues that
    // closing keywords name.
  }
  // FIXME: A push webhook for each pushed tag, then one with the all-zero id for each deleted
  // ref, and last the removal of merged source branches that asked for it. These come with
  // events and webhooks, merging and issues.
}

Status postReceive(Server& srv, const base::Context& ctx, const std::string& dir,
                   const std::function<Status()>& op, const store::Repo& repo,
                   const store::User& user) {
  RefMap before = gitrepo::Refs(ctx, srv.Git, dir).value_or(RefMap{});
  TRY(op());
  auto after = gitrepo::Refs(ctx, srv.Git, dir);
  if (!after) {
    if (srv.Log) srv.Log->Error("post-receive", {base::ErrAttr(after.error())});
    return {};
  }
  AfterPush(srv, repo, user, before, *after);
  return {};
}

}  // namespace wendrix::server
