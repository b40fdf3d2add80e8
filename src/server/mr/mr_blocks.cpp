// Merge blockers of an open merge request.
#include "server/mr/mr_blocks.h"

#include <optional>

#include "ci/ci.h"
#include "gitrepo/history.h"
#include "gitrepo/run.h"
#include "http/request.h"
#include "server/ci/ci_plan.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/mr/mr_pipelines.h"
#include "server/mr/reviews.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/merge_requests.h"
#include "store/repos.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// Whether the merge request's source head would get a pipeline now: planning fails (a failed
// pipeline would be recorded) or selects at least one job. Nothing is stored.
bool wouldRun(Server& srv, const base::Context& ctx, const store::Repo& repo,
              const store::MergeRequest& mr) {
  auto dir = repoDir(srv, repo);
  if (!dir) return false;
  const std::string head = branchHead(srv, ctx, *dir, mr.SourceBranch);
  // Without a source head there is nothing to plan, so a deleted source branch never counts as a
  // pipeline still to come.
  if (head.empty()) return false;
  auto plan = planPipeline(srv, ctx, repo, head, "refs/heads/" + mr.SourceBranch,
                           store::kSourceMergeRequest, "", mrFacts(repo, mr));
  return !plan || !plan->Jobs.empty();
}

bool refExists(Server& srv, const base::Context& ctx, const std::string& dir,
               const std::string& ref) {
  // With --verify --quiet, rev-parse prints the object id of a ref that resolves and nothing for
  // one that does not, so empty output means the ref is missing.
  return !gitOne(ctx, srv.Git, dir, gitrepo::WithRevs({"rev-parse", "--verify", "--quiet"}, {ref}))
              .empty();
}

}  // namespace

std::vector<std::string> pipelineBlocks(Server& srv, http::Request& r, const store::Repo& repo,
                                        const store::MergeRequest& mr) {
  const base::Context& ctx = r.Context();
  // Worked out up front because two cases below need it: no pipeline recorded, and a pipeline
  // without jobs.
  const bool would_run = wouldRun(srv, ctx, repo, mr);
  const std::string waiting = tr(r, "mr.block.waiting");
  auto pipe = store::LatestMergePipeline(*srv.Store, ctx, repo.ID, mr.ID);
  if (!pipe) {
    // Only a definite "not found" together with a plan that yields nothing lets the merge pass.
    // Any other store error blocks as waiting, so an unreadable pipeline is not taken for an
    // absent one.
    if (pipe.error().Is(store::ErrNotFound) && !would_run) return {};
    return {waiting};
  }
  auto jobs = store::JobsByPipeline(*srv.Store, ctx, pipe->ID);
  if (!jobs) return {waiting};
  if (jobs->empty())
    return would_run ? std::vector<std::string>{waiting} : std::vector<std::string>{};
  bool unfinished = false;
  bool failed = false;
  for (const store::Job& j : *jobs) {
    switch (j.Status) {
      case store::JobStatus::kFailed:
      case store::JobStatus::kCanceled:
        // A canceled job weighs the same as a failed one. With AllowFailure set, either simply
        // counts as finished.
        if (!j.AllowFailure) failed = true;
        break;
      case store::JobStatus::kSuccess:
      case store::JobStatus::kSkipped:
        break;
      // Every status not named above counts as unfinished, so a status added later blocks the
      // merge until it is sorted in here.
      default:
        unfinished = true;
    }
  }
  // Unfinished wins over failed: with one job failed and another still running, the only text is
  // the running one, and the failure shows once no job is left unfinished.
  if (unfinished) return {tr(r, "mr.block.running")};
  if (failed) return {tr(r, "mr.block.failed")};
  return {};
}

BranchConflict branchConflict(Server& srv, const base::Context& ctx, const std::string& dir,
                              std::string_view target, std::string_view source) {
  if (dir.empty()) return {};
  // Full ref names keep a tag with the same name as the branch from being picked instead.
  const std::string into = "refs/heads/" + std::string(target);
  const std::string from = "refs/heads/" + std::string(source);
  if (!refExists(srv, ctx, dir, into) || !refExists(srv, ctx, dir, from)) return {};
  auto conflict = gitrepo::Conflicts(ctx, srv.Git, dir, into, from);
  if (!conflict) return {};
  return {.Conflict = *conflict, .Known = true};
}

std::vector<std::string> mergeBlocks(Server& srv, http::Request& r, const store::Repo& repo,
                                     const store::MergeRequest& mr) {
  std::vector<std::string> blocks;
  if (mr.Status != store::MRStatus::kOpen) return blocks;
  if (mr.Draft) blocks.push_back(tr(r, "mr.block.draft"));
  // An unresolved storage path becomes an empty string, which skips the pipeline and conflict
  // checks below; draft and reviews still count.
  const std::string dir = repoDir(srv, repo).value_or("");
  if (srv.Cfg.CI.Enabled && !dir.empty())
    for (auto& text : pipelineBlocks(srv, r, repo, mr)) blocks.push_back(std::move(text));
  for (auto& text : reviewBlocks(srv, r, repo, mr)) blocks.push_back(std::move(text));
  if (!dir.empty()) {
    auto check = branchConflict(srv, r.Context(), dir, mr.TargetBranch, mr.SourceBranch);
    // An unknown result adds no text, so a missing branch or a failed git run is not reported as a
    // conflict.
    if (check.Known && check.Conflict) blocks.push_back(tr(r, "mr.block.conflict"));
  }
  return blocks;
}

}  // namespace wendrix::server
