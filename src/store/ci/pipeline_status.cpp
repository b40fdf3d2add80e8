// A pipeline's status derived from its jobs, and the rule of which jobs a job waits for.
#include "store/ci/pipeline_status.h"

#include <functional>
#include <map>
#include <string>

#include "store/ci/ci_internal.h"
#include "store/core.h"

namespace wendrix::store {

namespace {

PipelineStatus rollUp(std::span<const Job> jobs) {
  auto blocked = manualBlocked(jobs, predecessorIndexes(jobs));
  bool running = false, failed = false, canceled = false, manual = false;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    switch (j.Status) {
      case JobStatus::kRunning:
        running = true;
        break;
      case JobStatus::kQueued:
        (blocked[i] ? manual : running) = true;
        break;
      case JobStatus::kFailed:
        failed = failed || !j.AllowFailure;
        break;
      case JobStatus::kCanceled:
        canceled = canceled || !j.AllowFailure;
        break;
      case JobStatus::kManual:
        manual = true;
        break;
      default:
        break;
    }
  }
  if (running) return PipelineStatus::kRunning;
  if (failed) return PipelineStatus::kFailed;
  if (canceled) return PipelineStatus::kCanceled;
  if (manual) return PipelineStatus::kManual;
  return PipelineStatus::kSuccess;
}

}  // namespace

std::vector<std::vector<std::size_t>> predecessorIndexes(std::span<const Job> jobs) {
  std::map<std::string, std::vector<std::size_t>, std::less<>> byName;
  std::map<std::string, std::size_t, std::less<>> stageRank;
  std::vector<std::size_t> rank(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    byName[jobs[i].Name].push_back(i);
    auto [it, added] = stageRank.emplace(jobs[i].Stage, stageRank.size());
    rank[i] = it->second;
  }
  std::vector<std::vector<std::size_t>> out(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].NeedsSet) {
      for (const std::string& need : jobs[i].Needs) {
        auto it = byName.find(need);
        if (it != byName.end()) out[i].insert(out[i].end(), it->second.begin(), it->second.end());
      }
      continue;
    }
    for (std::size_t j = 0; j < jobs.size(); ++j)
      if (j != i && rank[j] < rank[i]) out[i].push_back(j);
  }
  return out;
}

std::vector<bool> manualBlocked(std::span<const Job> jobs,
                                const std::vector<std::vector<std::size_t>>& preds) {
  std::vector<bool> marked(jobs.size(), false);
  for (bool more = true; more;) {
    more = false;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (marked[i] || jobs[i].Status != JobStatus::kQueued) continue;
      for (std::size_t p : preds[i]) {
        const Job& pj = jobs[p];
        if ((pj.Status == JobStatus::kManual && !pj.AllowFailure) || marked[p]) {
          marked[i] = more = true;
          break;
        }
      }
    }
  }
  return marked;
}

namespace detail {

Result<Rollup> refreshPipeline(Conn& c, const base::Context& ctx, std::int64_t pipeline_id,
                               Unstarted unstarted) {
  auto before = TRY(c.QueryRow(ctx, "SELECT status FROM pipelines WHERE id = ?", {pipeline_id}));
  auto jobs = TRY(jobsOf(c, ctx, pipeline_id, /*with_log=*/false));
  Rollup out;
  out.Status = rollUp(jobs);
  const PipelineStatus was = ParsePipelineStatus(before.Text(0));
  if (unstarted == Unstarted::kStayQueued && was == PipelineStatus::kQueued &&
      out.Status == PipelineStatus::kRunning) {
    return Rollup{PipelineStatus::kQueued, false};
  }
  out.Changed = was != out.Status;
  // A finished pipeline keeps the finish time of the change that finished it; a roll-up that
  // finds the same status moves nothing.
  TRY(c.Exec(ctx,
             "UPDATE pipelines SET finished_at = CASE WHEN ?1 = 0 THEN NULL "
             "WHEN status = ?2 AND finished_at IS NOT NULL THEN finished_at ELSE ?3 END, "
             "status = ?2 WHERE id = ?4",
             {PipelineFinished(out.Status), PipelineStatusText(out.Status), now(), pipeline_id}));
  return out;
}

Status rollUpOpened(Conn& c, const base::Context& ctx, std::int64_t pipeline_id) {
  TRY(refreshPipeline(c, ctx, pipeline_id, Unstarted::kStayQueued));
  return {};
}

}  // namespace detail

Result<Rollup> RefreshPipelineStatus(Store& st, const base::Context& ctx, std::int64_t pipeline_id,
                                     Unstarted unstarted) {
  // One transaction from the read of the jobs to the write, so two roll-ups of one pipeline
  // never interleave and a change of status is reported by one of them only.
  return st.TxValue<Rollup>(
      ctx, [&](Conn& c) { return detail::refreshPipeline(c, ctx, pipeline_id, unstarted); });
}

namespace {

// The pipelines ActivePipelines lists, as a condition on "p".
constexpr std::string_view kActivePipeline =
    "(p.status IN ('queued', 'running', 'manual') OR EXISTS (SELECT 1 FROM jobs a WHERE "
    "a.pipeline_id = p.id AND a.status IN ('queued', 'running')))";

}  // namespace

Result<std::vector<Pipeline>> ActivePipelines(Store& st, const base::Context& ctx) {
  std::vector<Pipeline> out;
  TRY(st.Each(ctx,
              "SELECT " + std::string(kPipelineColumns) + " FROM pipelines p WHERE " +
                  std::string(kActivePipeline) + " ORDER BY p.id",
              {}, [&](const Row& r) -> Status {
                out.push_back(scanPipeline(r));
                return {};
              }));
  return out;
}

Status EachActivePipelineJobs(Store& st, const base::Context& ctx,
                              const std::function<Status(const std::vector<Job>&)>& fn) {
  // Only what the queue's decision reads, one pipeline at a time in a buffer used again: the
  // pages ask on every refresh, and hundreds of full job rows held at once cost many times
  // more. The active pipelines are found once, not once per job.
  static const std::string kSQL =
      "SELECT j.id, j.pipeline_id, j.repo_id, j.name, j.stage, j.position, j.status, "
      "j.needs_json, j.needs_set, j.optional_json, j.allow_failure, j.when_mode, "
      "j.resource_group FROM jobs j WHERE j.pipeline_id IN (SELECT p.id FROM pipelines p WHERE " +
      std::string(kActivePipeline) + ") ORDER BY j.pipeline_id, j.position, j.id";
  std::vector<Job> jobs;
  TRY(st.Each(ctx, kSQL, {}, [&](const Row& r) -> Status {
    const std::int64_t pipeline = r.Int(1);
    if (!jobs.empty() && jobs.front().PipelineID != pipeline) {
      TRY(fn(jobs));
      jobs.clear();
    }
    Job& j = jobs.emplace_back();
    j.ID = r.Int(0);
    j.PipelineID = pipeline;
    j.RepoID = r.Int(2);
    j.Name = r.Text(3);
    j.Stage = r.Text(4);
    j.Position = static_cast<int>(r.Int(5));
    j.Status = ParseJobStatus(r.Text(6));
    j.Needs = stringListFromJSON(r.Text(7));
    j.NeedsSet = r.Bool(8);
    j.Optional = stringListFromJSON(r.Text(9));
    j.AllowFailure = r.Bool(10);
    j.When = r.Text(11);
    j.ResourceGroup = r.Text(12);
    return {};
  }));
  if (!jobs.empty()) TRY(fn(jobs));
  return {};
}

Result<std::vector<HeldGroup>> HeldResourceGroups(Store& st, const base::Context& ctx) {
  std::vector<HeldGroup> out;
  TRY(st.Each(ctx,
              "SELECT DISTINCT repo_id, resource_group FROM jobs WHERE status = 'running' AND "
              "resource_group <> '' ORDER BY repo_id, resource_group",
              {}, [&](const Row& r) -> Status {
                out.push_back({r.Int(0), r.Text(1)});
                return {};
              }));
  return out;
}

}  // namespace wendrix::store
