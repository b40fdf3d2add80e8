// The processing after a change of a repository's refs, and postReceive, which runs an
// operation that changes refs between two reads of them and hands both to AfterPush. The
// transports call AfterPush themselves after comparing the refs around a push.
#include "server/afterpush.h"

#include <chrono>

#include "base/log.h"
#include "gitrepo/read.h"
#include "server/activity.h"
#include "server/gitcache.h"
#include "server/server.h"
#include "store/repos.h"
#include "store/store.h"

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
  // FIXME: For each ref whose id changed to a non-zero id: for a tag, a push pipeline and a push
  // webhook; for a branch, a push pipeline,
  // merge-request pipelines, push records of open merge requests, marking merge requests whose
  // source is now contained as merged, re-running the merge requests that target the branch, a
  // push webhook, and on the default branch closing the issues that closing keywords name.
  // Then a push webhook with the all-zero id for each deleted ref, and last the removal of
  // merged source branches that asked for it. These come with merge requests, CI, events and
  // webhooks, and issues.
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
