// Who runs a job (job_runs.cpp): per job one job_runs row with the tier its offer stands in
// and since when, and the party that took it (a separate runner's id and name, or id 0 and the
// built-in runner's name). The claim of an offered job by a separate runner is one guarded
// change from "queued" to "running", so the built-in runner and every other runner lose the
// race. Also the running jobs of separate runners (for the reaping of silent ones) and a
// runner's history. Uses store, base and the jobs family.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/ci/jobs.h"

namespace wendrix::store {

class Store;

// An offer's instant, kept to the nanosecond; the epoch means "no open offer".
using OfferTime = std::chrono::system_clock::time_point;

struct JobRun {
  std::int64_t RunnerID = 0;  // 0: the built-in runner, or nobody yet.
  std::string RunnerName;
  int OfferTier = 0;
  OfferTime OfferAt{};
};

// A running job held by a separate runner.
struct RemoteJob {
  Job job;
  std::int64_t RunnerID = 0;
};

// One line of a runner's history.
struct RunnerJob {
  std::int64_t JobID = 0;
  std::int64_t PipelineID = 0;
  std::int64_t RepoID = 0;
  std::string Name;
  JobStatus Status = JobStatus::kUnknown;
  base::Time StartedAt{};  // Zero: none.
  base::Time FinishedAt{};
};

// The stored form of an offer instant: RFC 3339 in UTC with the fraction to the nanosecond,
// trailing zeros left out ("12:00:00.25Z", "12:00:00Z"); and back (unreadable: the epoch).
std::string offerTimeText(OfferTime t);
OfferTime parseOfferTime(std::string_view text);

// The job's row; the zero record when there is none or it cannot be read.
JobRun JobRunOf(Store& st, const base::Context& ctx, std::int64_t job_id);
// Offers the job to a tier from that instant on; the runner columns stay.
Status SetJobOffer(Store& st, const base::Context& ctx, std::int64_t job_id, int tier,
                   OfferTime at);
// Withdraws the offer (tier 0, no instant); nothing when the job has no row.
Status ClearJobOffer(Store& st, const base::Context& ctx, std::int64_t job_id);
// Records who took the job; the offer columns stay.
Status SetJobRunner(Store& st, const base::Context& ctx, std::int64_t job_id,
                    std::int64_t runner_id, std::string_view runner_name);

// The queued jobs with an open offer, by id, each with its row.
struct Offered {
  std::vector<Job> jobs;
  std::map<std::int64_t, JobRun> runs;
};
Result<Offered> OfferedJobs(Store& st, const base::Context& ctx);

// Takes a queued job for a separate runner: "queued" to "running" (reason cleared, start time
// set, the pipeline "running" with its start time set once), the runner recorded and the offer
// instant cleared (the tier stays), all in one transaction. The change is one conditional
// statement that also requires that no other job of the repository's same resource group is
// running, so two claims never run two jobs of one group. False, with nothing written, when
// the job was no longer queued or its group is busy.
Result<bool> ClaimJob(Store& st, const base::Context& ctx, std::int64_t job_id,
                      std::int64_t runner_id, std::string_view runner_name);

// The running jobs whose row names a separate runner (id above 0), by job id.
Result<std::vector<RemoteJob>> RemoteRunningJobs(Store& st, const base::Context& ctx);

// A job and the separate runner that was running it.
struct HeldJob {
  std::int64_t JobID = 0;
  std::int64_t RunnerID = 0;
};
// For a repository about to be deleted: cancels each of its unfinished jobs at once, so that
// neither the built-in runner nor a separate one takes one up any more, and returns the running
// ones separate runners held, all in one transaction (a claim is either before it and listed,
// or after it and refused).
Result<std::vector<HeldJob>> WithdrawRepoJobs(Store& st, const base::Context& ctx,
                                              std::int64_t repo_id);
// The job, whatever its status, only when its row names exactly this runner (id above 0);
// ErrNotFound otherwise.
Result<Job> JobForRunner(Store& st, const base::Context& ctx, std::int64_t runner_id,
                         std::int64_t job_id);
// Appends text to the log of a job only while it is "running" and its row names this runner
// (id above 0), in one conditional change within the log's cap: true when it did. A finished
// job, or one that another runner took since, gains nothing.
Result<bool> AppendRunnerLog(Store& st, const base::Context& ctx, std::int64_t runner_id,
                             std::int64_t job_id, std::string_view text);
// The jobs recorded for the runner, newest first; limit 1 to 100, anything else 20.
Result<std::vector<RunnerJob>> RunnerJobs(Store& st, const base::Context& ctx,
                                          std::int64_t runner_id, int limit);

}  // namespace wendrix::store
