// Starting the pipelines of merge requests after pushes and at opening, and the merge
// request's pipeline row.
#include "server/mr/mr_pipelines.h"

#include "base/strings.h"
#include "ci/ci.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "http/request.h"
#include "server/ci/ci_plan.h"
#include "server/ci/pipeline_rows.h"
#include "server/ci/queue_ranks.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "store/ci/pipelines.h"
#include "store/merge_requests.h"
#include "store/repos.h"

namespace wendrix::server {

// Starts pipelines for merge requests and puts the newest one on the page. A push leads to the
// open requests out of its branch or to those into it, and both loops end in
// startOneMergePipeline, which adds the project address and target head to the facts from mrFacts
// and calls startPipeline. Failures to read the store or find the repository's directory end the
// work quietly, so callers get no sign of them.
std::string branchHead(Server& srv, const base::Context& ctx, const std::string& dir,
                       std::string_view branch) {
  if (dir.empty()) return "";
  // The branch's own ref: git's lookup of a missing one goes on to other refs.
  return gitrepo::RefID(ctx, srv.Git, dir, gitrepo::BranchRef(branch)).value_or("");
}

ci::MRInfo mrFacts(const store::Repo& repo, const store::MergeRequest& mr) {
  ci::MRInfo info;
  info.ID = mr.ID;
  info.IID = mr.Number;
  info.Title = mr.Title;
  info.SourceBranch = mr.SourceBranch;
  info.TargetBranch = mr.TargetBranch;
  info.ProjectPath = repo.FullPath();
  return info;
}

void startOneMergePipeline(Server& srv, const base::Context& ctx, const store::Repo& repo,
                           const store::MergeRequest& mr, std::string_view sha,
                           std::string_view actor, std::string_view previous) {
  auto placed = repoDir(srv, repo);
  if (!placed) return;
  const std::string& dir = *placed;
  ci::MRInfo info = mrFacts(repo, mr);
  // Trailing slashes of the configured address are dropped first, so the joined address has
  // exactly one between its parts.
  info.ProjectURL = std::string(base::TrimRightView(srv.Cfg.BaseURL, "/")) + "/" + repo.FullPath();
  // Read at the moment of planning, so each start sees the target as it stands then.
  info.TargetSHA = branchHead(srv, ctx, dir, mr.TargetBranch);
  startPipeline(srv, ctx, repo, sha, "refs/heads/" + mr.SourceBranch, actor,
                store::kSourceMergeRequest, previous, info);
}

void startMergeRequestPipelines(Server& srv, const base::Context& ctx, const store::Repo& repo,
                                std::string_view sha, std::string_view branch,
                                std::string_view actor, std::string_view previous) {
  auto open = store::OpenMergeRequestsBySource(*srv.Store, ctx, repo.ID, branch);
  if (!open) return;
  // Starting one pipeline returns nothing, so a request that cannot get its own does not stop
  // those after it.
  for (const store::MergeRequest& mr : *open)
    startOneMergePipeline(srv, ctx, repo, mr, sha, actor, previous);
}

void rerunMergeRequestsOnTarget(Server& srv, const base::Context& ctx, const store::Repo& repo,
                                std::string_view branch, std::string_view actor) {
  auto open = store::OpenMergeRequestsByTarget(*srv.Store, ctx, repo.ID, branch);
  if (!open) return;
  auto placed = repoDir(srv, repo);
  if (!placed) return;
  const std::string& dir = *placed;
  for (const store::MergeRequest& mr : *open) {
    // The push moved the target, so its commit is of no use here; each request's own source head
    // has to be resolved.
    const std::string head = branchHead(srv, ctx, dir, mr.SourceBranch);
    if (head.empty()) continue;  // The source branch is gone.
    // The source branch did not move, so there is no previous commit to pass on.
    startOneMergePipeline(srv, ctx, repo, mr, head, actor, "");
  }
}

void fillMRPipeline(Server& srv, http::Request& r, View& v, const store::Repo& repo,
                    const store::MergeRequest& mr) {
  auto pipe = store::LatestMergePipeline(*srv.Store, r.Context(), repo.ID, mr.ID);
  if (!pipe) return;
  ActorCache actors;
  const QueueRanks ranks = queueRanks(srv, r.Context());
  v.Set("MRPipe", pipeRowValue(pipeRow(srv, r, langOf(r), actors, &ranks, repo, *pipe)));
}

}  // namespace wendrix::server
