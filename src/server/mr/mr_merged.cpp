// Merges made outside the merge operation.
#include "server/mr/mr_merged.h"

#include "gitrepo/history.h"
#include "server/core/server.h"
#include "server/mr/mr_ops.h"
#include "server/mr/mr_pipelines.h"
#include "store/mr_events.h"
#include "store/pushers.h"

namespace wendrix::server {

namespace {

// Who first pushed the commit, by id and user name; the empty user when nobody known did.
store::User pusherOf(Server& srv, const base::Context& ctx, const store::Repo& repo,
                     const std::string& commit) {
  auto pushers = store::PushersBySHA(*srv.Store, ctx, repo.ID, {commit});
  if (!pushers) return {};
  auto it = pushers->find(commit);
  if (it == pushers->end() || it->second.UserID == 0) return {};
  store::User u;
  u.ID = it->second.UserID;
  u.Username = it->second.Username;
  return u;
}

// Closes the issues the merge request's description names after a closing keyword.
void closeMergedMR(Server&, const base::Context&, const store::Repo&, const store::User&,
                   const store::MergeRequest&) {
  // FIXME: Close the issues that closing keywords in the description name, once issues exist.
}

}  // namespace

bool markIfContained(Server& srv, const base::Context& ctx, const std::string& dir,
                     const std::string& target_in, const store::Repo& repo,
                     const store::User& user_in, const store::MergeRequest& mr) {
  const std::string target =
      target_in.empty() ? branchHead(srv, ctx, dir, mr.TargetBranch) : target_in;
  const std::string source = branchHead(srv, ctx, dir, mr.SourceBranch);
  if (target.empty() || source.empty()) return false;
  if (!gitrepo::IsAncestor(ctx, srv.Git, dir, source, target)) return false;
  const store::User user = user_in.ID != 0 ? user_in : pusherOf(srv, ctx, repo, target);
  // Only the call that moves the request out of "open" records what follows, so two
  // detections at once give one event.
  auto moved = store::MoveMergeRequestStatus(*srv.Store, ctx, mr.ID, store::MRStatus::kOpen,
                                             store::MRStatus::kMerged);
  if (!moved || !*moved) return false;
  (void)store::AddMREvent(*srv.Store, ctx, repo.ID, mr.ID, user.ID, store::MREventKind::kMerged,
                          shaLike(target) ? target : "");
  store::MergeRequest merged = mr;
  merged.Status = store::MRStatus::kMerged;
  mrHook(srv, user.Username, "merged", "", repo, merged);
  closeMergedMR(srv, ctx, repo, user, merged);
  return true;
}

void absorbMergedMRs(Server& srv, const base::Context& ctx, const store::Repo& repo) {
  const std::string dir = repoDir(srv, repo);
  if (dir.empty() || !srv.Store) return;
  auto mrs = store::ListMergeRequests(*srv.Store, ctx, repo.ID);
  if (!mrs) return;
  for (const store::MergeRequest& mr : *mrs) {
    if (mr.Status == store::MRStatus::kOpen) markIfContained(srv, ctx, dir, "", repo, {}, mr);
  }
}

}  // namespace wendrix::server
