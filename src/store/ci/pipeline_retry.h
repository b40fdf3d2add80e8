// Running a pipeline again (pipeline_retry.cpp), from its stored rows only: a clone with every
// job afresh beside the old pipeline, or a reset of its failed jobs and the waiting or skipped
// jobs that depend on them. Uses store and the jobs, pipelines and roll-up families.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/ci/jobs.h"

namespace wendrix::store {

class Store;

// A new "queued" pipeline with the old one's repository, commit, ref, source, actor, commit
// title, merge request and target commit, and every job again from its definition (status
// "manual" or "queued", attempt 0, no log, times or reason). Nothing else is carried over and
// the old pipeline is not touched. ErrNotFound unless the pipeline belongs to the repository.
Result<std::int64_t> ClonePipeline(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                   std::int64_t pipeline_id);
// Resets the jobs retryPlan names (log emptied, attempt 0, times cleared), each only while it
// still has the status it was planned from, then rolls the pipeline up. False, with nothing
// written, when no job failed.
Result<bool> RetryFailedJobs(Store& st, const base::Context& ctx, std::int64_t pipeline_id);

// The definitions of the jobs, in the same order.
std::vector<NewJob> jobsToNew(std::span<const Job> jobs);
// For a pipeline's jobs (in the order of JobsByPipeline): every failed job goes to "queued",
// and every job that waits for one of them, directly or through others, and has not run
// ("created", "pending", "manual", "queued", "skipped" or no status) to "queued", or
// "manual" when its when-mode is "manual". Jobs that succeeded, run or were canceled stay,
// and pass nothing on. Empty when no job failed.
std::map<std::int64_t, JobStatus> retryPlan(std::span<const Job> jobs);

}  // namespace wendrix::store
