// CI jobs (job_rows.cpp, jobs.cpp): the job record every job reader shares, with its pipeline's
// commit and ref; the job as planning hands it over; the job state machine, whose every
// transition is one conditional change that names the states it starts from, so that of
// several tasks racing for one job exactly one wins; the log with its size cap; the start-up
// clean-up of jobs a previous process left running; cancelling the interruptible jobs of older
// pipelines; and the queries about running, protected and resource-locked jobs. After
// changing jobs a caller rolls the pipeline up (pipeline_status.h). Uses store and base.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Row;
class Store;
enum class PipelineStatus;  // pipelines.h

// The states of a job. "created" and "pending" are never written; CancelJob accepts them as
// unfinished. kUnknown stands for an empty or unrecognised stored text.
enum class JobStatus {
  kUnknown,
  kCreated,
  kPending,
  kQueued,
  kManual,
  kRunning,
  kSuccess,
  kFailed,
  kCanceled,
  kSkipped,
};
std::string_view JobStatusText(JobStatus s);  // "queued", ...; "" for kUnknown.
JobStatus ParseJobStatus(std::string_view text);
// "success", "failed", "canceled" and "skipped".
bool JobFinished(JobStatus s);

// Why a job failed or was canceled (failure_reason); kNone is the empty text, also for a text
// this build does not know.
enum class JobReason {
  kNone,
  kScriptFailure,            // "script_failure"
  kRunnerSystemFailure,      // "runner_system_failure"
  kJobExecutionTimeout,      // "job_execution_timeout"
  kCanceledByUser,           // "canceled_by_user"
  kCanceledByNewerPipeline,  // "canceled_by_newer_pipeline"
  kCanceledStaleManual,      // "canceled_stale_manual"
};
std::string_view JobReasonText(JobReason r);
JobReason ParseJobReason(std::string_view text);

// A sidecar container of a job; its JSON keys are those of the jobs row's services_json.
struct Service {
  std::string Name;   // "name": the image.
  std::string Alias;  // "alias": the network alias.
  std::vector<std::string> Command;
  std::vector<std::string> Entrypoint;
  std::map<std::string, std::string> Variables;

  bool operator==(const Service&) const = default;
};

// A job as planning hands it over; stored by OpenPipeline, CreatePipeline and ClonePipeline.
struct NewJob {
  std::string Name;
  std::string Stage;
  int Position = 0;
  std::string Image;
  std::string Before;  // Script lines joined with line feeds.
  std::string Script;
  std::string After;
  std::vector<std::string> Needs;
  std::vector<std::string> Optional;  // The names among Needs that may be absent.
  bool NeedsSet = false;              // The job declared needs at all, even an empty list.
  std::map<std::string, std::string> Variables;
  std::vector<std::string> ArtifactPaths;
  // Both stored in whole seconds, the fraction dropped.
  std::chrono::nanoseconds ArtifactExpire{0};  // 0: no expiry.
  bool AllowFailure = false;
  std::string When;                     // Empty counts as "on_success".
  std::chrono::nanoseconds Timeout{0};  // 0: the runner's default.
  std::vector<std::string> Tags;
  std::vector<std::string> CachePaths;
  std::string CacheKey;
  std::string ResourceGroup;
  int RetryMax = 0;
  std::vector<std::string> RetryWhen;
  std::vector<Service> Services;
  std::string Environment;
  std::string EnvironmentURL;
  bool Interruptible = false;
  bool DoNotInterrupt = false;

  bool operator==(const NewJob&) const = default;
};

// One jobs row with two columns of its pipeline (commit and ref).
struct Job {
  std::int64_t ID = 0;
  std::int64_t PipelineID = 0;
  std::int64_t RepoID = 0;
  std::string Name;
  std::string Stage;
  int Position = 0;
  JobStatus Status = JobStatus::kUnknown;
  std::string Image;
  std::string Before;  // Script lines joined with line feeds.
  std::string Script;
  std::string After;
  std::vector<std::string> Needs;
  std::vector<std::string> Optional;
  bool NeedsSet = false;
  std::map<std::string, std::string> Variables;
  std::vector<std::string> ArtifactPaths;
  std::chrono::seconds ArtifactExpire{0};  // 0: no expiry.
  bool AllowFailure = false;
  std::string When;
  std::chrono::seconds Timeout{0};  // 0: the runner's default.
  std::vector<std::string> Tags;
  std::vector<std::string> CachePaths;
  std::string CacheKey;
  std::string ResourceGroup;
  int RetryMax = 0;
  std::vector<std::string> RetryWhen;
  int Attempt = 0;  // Automatic retries already made.
  std::vector<Service> Services;
  std::string Environment;
  std::string EnvironmentURL;
  bool Interruptible = false;
  bool DoNotInterrupt = false;
  JobReason Reason = JobReason::kNone;  // failure_reason.
  std::string Log;
  std::string CommitSHA;  // The pipeline's.
  std::string Ref;        // The pipeline's.
  base::Time StartedAt{};
  base::Time FinishedAt{};

  // Canceled by a newer pipeline or as a stale manual job.
  bool Obsolete() const;
  // Empty unless canceled; then "superseded" (a newer pipeline), "stale" (stale manual job) or
  // "manual" (any other reason, none included).
  std::string_view CancelReason() const;
  // The reason when the job failed, else kNone.
  JobReason FailureReason() const;
};

// The columns scanJob reads, in its order: jobs "j" joined with pipelines "p" on the pipeline
// id (kJobFrom).
extern const std::string_view kJobColumns;
extern const std::string_view kJobFrom;
// A JSON column that does not decode leaves its field empty; a time that does not parse (NULL
// included) is the zero time.
Job scanJob(const Row& row);

// Every job of the pipeline by position, then id, each with its whole log; empty when none.
Result<std::vector<Job>> JobsByPipeline(Store& st, const base::Context& ctx,
                                        std::int64_t pipeline_id);
// The same jobs without their logs (Log empty), for readers of states and definitions: a page
// that shows a pipeline need not read megabytes of output to draw its dots.
Result<std::vector<Job>> JobStatesByPipeline(Store& st, const base::Context& ctx,
                                             std::int64_t pipeline_id);

// A job's log read in place, without the rest of its row: the log's length in bytes now and
// its bytes from offset to the end (empty from or past the end). ErrNotFound for a job that
// does not exist.
struct LogPiece {
  std::int64_t Size = 0;
  std::string Text;
};
Result<LogPiece> JobLogFrom(Store& st, const base::Context& ctx, std::int64_t job_id,
                            std::int64_t offset);

// The stored log's cap in bytes. Text beyond it is dropped, with one truncation line in its
// place; later appends add nothing. The runner's line splitter flushes a line that reaches
// this size without a line feed, so output without line feeds cannot grow its memory.
inline constexpr std::size_t kMaxJobLogBytes = std::size_t{4} << 20;

// Transitions. Each names the states it starts from; a flag is true only when the job was in
// one of them and changed. Log text is appended to the job's log within the cap.

// "queued" to "running": clears the reason, sets the start time, and moves the pipeline to
// "running" (its start time set once).
Result<bool> MarkJobRunning(Store& st, const base::Context& ctx, std::int64_t job_id);
// The end of a run, from the status the caller read the job in (`from`), so a cancel that
// came in between is never undone. Appends the text, sets the finish time, and replaces the
// reason only with a non-empty one.
Result<bool> FinishJobReason(Store& st, const base::Context& ctx, std::int64_t job_id,
                             JobStatus from, JobStatus to, std::string_view log, JobReason reason);
Result<bool> FinishJob(Store& st, const base::Context& ctx, std::int64_t job_id, JobStatus from,
                       JobStatus to, std::string_view log);
// An automatic retry: from `from` back to "queued" with the given attempt count, the reason and
// both times cleared, the text appended.
Result<bool> RequeueJob(Store& st, const base::Context& ctx, std::int64_t job_id, JobStatus from,
                        int attempt, std::string_view log);
// A person's retry: "failed" or "canceled" to "queued", the reason and finish time cleared, the
// log kept; the pipeline becomes "running".
Result<bool> RetryJob(Store& st, const base::Context& ctx, std::int64_t job_id);
// Any unfinished state to "canceled" with "canceled_by_user"; the log is kept.
Result<bool> CancelJob(Store& st, const base::Context& ctx, std::int64_t job_id);
// The same, answering the state the job left ("created", "pending", "queued", "manual" or
// "running"); nothing when it was in none of them.
Result<std::optional<JobStatus>> CancelJobFrom(Store& st, const base::Context& ctx,
                                               std::int64_t job_id);
// A whole pipeline's cancel: the listed jobs in one transaction, so that no step of the
// scheduler between two of them can skip a later job the cancel meant to end; answers the jobs
// it ended with the state each left.
struct CanceledFrom {
  std::int64_t id = 0;
  JobStatus from{};
};
Result<std::vector<CanceledFrom>> CancelJobsFrom(Store& st, const base::Context& ctx,
                                                 std::span<const std::int64_t> job_ids);
// The closing line of a run that a person's cancel ended, appended while the job stands
// "canceled" with "canceled_by_user". The cancel ends the job before its run ends, so the
// run's own finish is refused; whichever side stops the run writes this line, once.
Result<bool> NoteCanceledByUser(Store& st, const base::Context& ctx, std::int64_t job_id,
                                std::string_view line);
// Play: "manual" to "queued"; the pipeline becomes "running".
Result<bool> QueueJob(Store& st, const base::Context& ctx, std::int64_t job_id);
// "queued" or "manual" to "skipped"; the text is appended, so earlier attempts' output stays.
Result<bool> SkipJob(Store& st, const base::Context& ctx, std::int64_t job_id,
                     std::string_view log);
// In any state; a job that does not exist changes nothing and is no error.
Status AppendJobLog(Store& st, const base::Context& ctx, std::int64_t job_id,
                    std::string_view text);

// What the start's sweep of abandoned jobs changed.
struct Abandoned {
  std::int64_t Jobs = 0;  // The jobs it failed.
  // A pipeline whose status its roll-up changed, and the status written.
  struct Rolled {
    std::int64_t ID = 0;
    std::int64_t RepoID = 0;
    PipelineStatus Status{};
  };
  std::vector<Rolled> Ended;  // In the order their jobs were met.
};
// At start, before any runner: a job still "running" belongs to a process that is gone. Each
// becomes "failed" with the reason "runner_system_failure", a closing line in its log and its
// finish time (only while it is still running); then each of their pipelines is rolled up, and
// those whose status that changed are reported, so their events are raised once. The first
// failure ends it.
Result<Abandoned> FailAbandonedJobs(Store& st, const base::Context& ctx);

// What CancelInterruptible leaves to its caller.
struct Interrupted {
  std::vector<std::int64_t> Running;    // Running jobs for the runner to stop.
  std::vector<std::int64_t> Pipelines;  // Pipelines to roll up, in the order first met.
};
// A new pipeline (new_pipeline_id) on a ref withdraws the interruptible jobs of the older
// pipelines of the same kind on that ref: for a pipeline without merge request the older
// push, web and API pipelines (a push pipeline a merge request adopted included), for a
// merge-request pipeline the older ones of that merge request. Queued and manual ones become
// "canceled" with "canceled_by_newer_pipeline" and a note in their log; running ones that are
// not protected are returned for the runner to stop.
Result<Interrupted> CancelInterruptible(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                        std::string_view ref, std::int64_t new_pipeline_id);

// Jobs in "running" in the whole instance.
Result<std::int64_t> CountRunningJobs(Store& st, const base::Context& ctx);
// Whether another job of the repository with that resource group is running; false for an
// empty group.
Result<bool> ResourceBusy(Store& st, const base::Context& ctx, std::int64_t repo_id,
                          std::string_view group, std::int64_t job_id);
// The running protected job (do_not_interrupt) of an older pipeline of the repository and ref
// with the lowest id; none on any failure.
std::optional<Job> ProtectedBlocker(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                    std::string_view ref, std::int64_t pipeline_id);
// The running protected jobs by id, of one repository when repo_id is above 0, else of all.
Result<std::vector<Job>> RunningProtectedJobs(Store& st, const base::Context& ctx,
                                              std::int64_t repo_id);
// The running protected jobs by id that one separate runner holds; none for an id below 1,
// which names no runner (the built-in runner's runs carry 0).
Result<std::vector<Job>> RunnerProtectedJobs(Store& st, const base::Context& ctx,
                                             std::int64_t runner_id);

}  // namespace wendrix::store
