// Running a pipeline again: a clone beside the old one, or a reset of its failed jobs and
// their dependants in place.
#include "store/ci/pipeline_retry.h"

#include "store/ci/ci_internal.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"
#include "store/core.h"

namespace wendrix::store {

// Runs a pipeline's jobs again in one of two ways. ClonePipeline passes the stored jobs through
// jobsToNew and inserts them under a new pipeline row; RetryFailedJobs asks retryPlan which jobs
// to reset and rewrites those rows in place. Both read the jobs before opening their transaction.
// jobsToNew copies definitions only: id, status, attempt, reason, log and times belong to one run
// and stay behind. A field added to both job types must be copied here too, or clones lose it.
std::vector<NewJob> jobsToNew(std::span<const Job> jobs) {
  std::vector<NewJob> out;
  out.reserve(jobs.size());
  for (const Job& j : jobs) {
    NewJob n;
    n.Name = j.Name;
    n.Stage = j.Stage;
    n.Position = j.Position;
    n.Image = j.Image;
    n.Before = j.Before;
    n.Script = j.Script;
    n.After = j.After;
    n.Needs = j.Needs;
    n.Optional = j.Optional;
    n.NeedsSet = j.NeedsSet;
    n.Variables = j.Variables;
    n.ArtifactPaths = j.ArtifactPaths;
    n.ArtifactExpire = j.ArtifactExpire;
    n.AllowFailure = j.AllowFailure;
    n.When = j.When;
    n.Timeout = j.Timeout;
    n.Tags = j.Tags;
    n.CachePaths = j.CachePaths;
    n.CacheKey = j.CacheKey;
    n.ResourceGroup = j.ResourceGroup;
    n.RetryMax = j.RetryMax;
    n.RetryWhen = j.RetryWhen;
    n.Services = j.Services;
    n.Environment = j.Environment;
    n.EnvironmentURL = j.EnvironmentURL;
    n.Interruptible = j.Interruptible;
    n.DoNotInterrupt = j.DoNotInterrupt;
    out.push_back(std::move(n));
  }
  return out;
}

// Maps the id of each job to reset to its new status; empty when no job failed. Successful,
// running and canceled jobs are never marked, so they stay out of the plan and nothing spreads
// through them.
std::map<std::int64_t, JobStatus> retryPlan(std::span<const Job> jobs) {
  enum Mark { kNone, kFailed, kDependent };
  std::vector<Mark> mark(jobs.size(), kNone);
  bool any = false;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (jobs[i].Status == JobStatus::kFailed) mark[i] = kFailed, any = true;
  if (!any) return {};
  auto preds = predecessorIndexes(jobs);
  auto waiting = [](JobStatus s) {
    return s == JobStatus::kUnknown || s == JobStatus::kCreated || s == JobStatus::kPending ||
           s == JobStatus::kManual || s == JobStatus::kQueued || s == JobStatus::kSkipped;
  };
  // Repeats until a pass marks nothing, since a predecessor may stand later in the list. Take
  // deploy, test, build in that order, with build failed, the others skipped, and each needing the
  // next: pass one marks test, pass two deploy, pass three ends the loop. Marks are never removed,
  // so it terminates.
  for (bool more = true; more;) {
    more = false;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (mark[i] != kNone || !waiting(jobs[i].Status)) continue;
      for (std::size_t p : preds[i]) {
        if (mark[p] != kNone) {
          mark[i] = kDependent;
          more = true;
          break;
        }
      }
    }
  }
  std::map<std::int64_t, JobStatus> plan;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (mark[i] == kFailed) plan[jobs[i].ID] = JobStatus::kQueued;
    // A dependent manual job waits for a person again, even if it was already queued; a failed
    // manual job is queued directly by the test above.
    if (mark[i] == kDependent)
      plan[jobs[i].ID] = jobs[i].When == "manual" ? JobStatus::kManual : JobStatus::kQueued;
  }
  return plan;
}

Result<std::int64_t> ClonePipeline(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                   std::int64_t pipeline_id) {
  Pipeline old = TRY(PipelineByID(st, ctx, repo_id, pipeline_id));
  std::vector<Job> jobs;
  {
    // The inner block ends this connection's scope before the transaction below begins.
    auto conn = TRY(st.Acquire(ctx));
    jobs = TRY(detail::jobsOf(*conn, ctx, pipeline_id, /*with_log=*/false));
  }
  return st.TxValue<std::int64_t>(ctx, [&](Conn& c) -> Result<std::int64_t> {
    auto res = TRY(c.Exec(ctx,
                          "INSERT INTO pipelines (repo_id, commit_sha, ref, status, source, "
                          "created_at, actor, commit_title, mr_id, target_sha) "
                          "VALUES (?, ?, ?, 'queued', ?, ?, ?, ?, ?, ?)",
                          {old.RepoID, old.CommitSHA, old.Ref, old.Source, now(), old.Actor,
                           old.CommitTitle, old.MRID, old.TargetSHA}));
    TRY(detail::insertPipelineJobs(c, ctx, res.last_insert_id, old.RepoID, jobsToNew(jobs)));
    TRY(detail::rollUpOpened(c, ctx, res.last_insert_id));
    return res.last_insert_id;
  });
}

Result<bool> RetryFailedJobs(Store& st, const base::Context& ctx, std::int64_t pipeline_id) {
  std::vector<Job> jobs;
  {
    auto conn = TRY(st.Acquire(ctx));
    jobs = TRY(detail::jobsOf(*conn, ctx, pipeline_id, /*with_log=*/false));
  }
  auto plan = retryPlan(jobs);
  if (plan.empty()) return false;
  TRY(st.Tx(ctx, [&](Conn& c) -> Status {
    for (const Job& j : jobs) {
      auto it = plan.find(j.ID);
      if (it == plan.end()) continue;
      // Only while the job still has the status the plan was made from: a job that started or
      // ended in between keeps what happened to it.
      auto reset =
          TRY(c.Exec(ctx,
                     "UPDATE jobs SET status = ?, log = '', log_bytes = 0, attempt = 0, "
                     "finished_at = NULL, started_at = NULL WHERE id = ? AND "
                     "pipeline_id = ? AND status = ?",
                     {JobStatusText(it->second), j.ID, pipeline_id, JobStatusText(j.Status)}));
      // The log lives in the row and in its parts, so both are emptied together, matching
      // log_bytes = 0. A job the guard refused keeps its parts.
      if (reset.rows_affected == 1)
        TRY(c.Exec(ctx, "DELETE FROM job_log_parts WHERE job_id = ?", {j.ID}));
    }
    return {};
  }));
  // Runs after the transaction, so the roll-up sees the reset statuses.
  TRY(RefreshPipelineStatus(st, ctx, pipeline_id));
  return true;
}

}  // namespace wendrix::store
