// A pipeline's status derived from its jobs (pipeline_status.cpp): the roll-up that every part
// that changes jobs calls afterwards, the rule of which jobs a job waits for, which queued
// jobs wait behind a manual one, and the pipelines still in progress. Uses store and the jobs
// and pipelines families.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"

namespace wendrix::store {

class Store;

// What a roll-up wrote, and whether that was a change of status. Only the call whose update
// changed the status reports Changed, so a pipeline's success or failure is announced once.
struct Rollup {
  PipelineStatus Status = PipelineStatus::kUnknown;
  bool Changed = false;
};

// What a roll-up does with a "queued" pipeline whose jobs say "running": one none of whose
// jobs has started yet (kStayQueued) still waits for a runner.
enum class Unstarted { kRunning, kStayQueued };

// Derives the pipeline's status from its jobs and stores it, in one transaction. The first
// flag that holds decides: a running job or a queued one not waiting behind a manual job
// ("running"); a failed job not allowed to fail ("failed"); such a canceled job ("canceled");
// a manual job, or a queued one waiting behind a manual job ("manual"); otherwise "success"
// (also without jobs). The finish time is set when a finished status is reached and moves
// only when the status changes; it is cleared for the unfinished ones. The start time is
// left alone. ErrNotFound when the pipeline does not exist.
Result<Rollup> RefreshPipelineStatus(Store& st, const base::Context& ctx, std::int64_t pipeline_id,
                                     Unstarted unstarted = Unstarted::kRunning);

// The pipelines in "queued", "running" or "manual", or with a job in "queued" or "running",
// by id.
Result<std::vector<Pipeline>> ActivePipelines(Store& st, const base::Context& ctx);
// The jobs of those pipelines as the queue's order needs them, read in one query and handed to
// fn one pipeline at a time, by pipeline id (pipelines without jobs are left out), each list by
// position, then id; an error from fn ends the reading. Each job carries only ID, PipelineID,
// RepoID, Name, Stage, Position, Status, Needs, NeedsSet, Optional, AllowFailure, When and
// ResourceGroup. The list is valid during the call only.
Status EachActivePipelineJobs(Store& st, const base::Context& ctx,
                              const std::function<Status(const std::vector<Job>&)>& fn);

// A resource group that a running job holds: its repository and name.
struct HeldGroup {
  std::int64_t RepoID = 0;
  std::string Name;
  bool operator==(const HeldGroup&) const = default;
};
// Every group held by a running job, by repository and name.
Result<std::vector<HeldGroup>> HeldResourceGroups(Store& st, const base::Context& ctx);

// Which jobs each job waits for, by index into jobs (in the order of JobsByPipeline): with
// declared needs (NeedsSet), the jobs bearing those names (a name no job bears adds nothing;
// an empty list waits for nothing); otherwise every job of an earlier stage, stages ranked
// by their first appearance in the list.
std::vector<std::vector<std::size_t>> predecessorIndexes(std::span<const Job> jobs);

// The queued jobs that wait, directly or through other waiting jobs, behind a manual job that
// may not fail; by index, as predecessorIndexes gives them.
std::vector<bool> manualBlocked(std::span<const Job> jobs,
                                const std::vector<std::vector<std::size_t>>& preds);

}  // namespace wendrix::store
