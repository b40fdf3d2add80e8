// The hand-off of jobs to separate runner programs (remote.cpp), on the server side: a runner
// claims a job offered to its tier and receives the job payload with a fresh job token; while
// the job runs and the runner holds it, it sends log text (answered with whether to stop),
// fetches the job's inputs, uploads its artifacts (once per run) and reports the result; jobs
// of runners that fell silent or were revoked are failed by reapRemote. The runner endpoints
// call these with the runner their token authenticated; the scheduling loop calls reapRemote
// once per pass. Uses store, ci (masking) and the built-in runner's steps (runner.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/runner.h"
#include "store/ci/job_runs.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/ci/runners.h"
#include "store/repos.h"

namespace wendrix::runner {

// The answer to a runner's job request.
struct RemotePayload {
  std::int64_t JobID = 0;
  std::int64_t PipelineID = 0;
  std::int64_t RepoID = 0;
  store::Job Job;        // As listed before the claim ("queued", no start time).
  std::string CloneURL;  // <base URL>/<owner>/<name>.git
  std::string SHA;
  std::string Script;                      // The job script for the workspace.
  std::map<std::string, std::string> Env;  // The job token included.
  std::vector<std::string> Mask;           // Values to hide in log text.
  std::int64_t Timeout = 0;                // Whole seconds; 0: none.
};
// The payload as the runner reads it: "job_id", "pipeline_id", "repo_id", "job", "clone_url",
// "sha", "script", "env", "mask", "timeout_seconds", in that order; the "job" object holds the
// job record's fields under their own names, in record order.
std::string PayloadJSON(const RemotePayload& p);

// What the hand-off answers for work on a job that is not running any more (compare with
// err.Is), and for a second artifact upload within one run.
extern const Error ErrJobNotRunning;   // "job is not running"
extern const Error ErrArtifactsTaken;  // "artifacts already uploaded for this run"

// How long a runner may stay silent before its running jobs fail; also the grace added to a
// remote job's time limit.
inline constexpr std::chrono::seconds kSilenceLimit{300};
// The most of an unfinished log line held back for the next post of a job's log.
inline constexpr std::size_t kLogTail = 64 * 1024;

class Remote {
 public:
  using Clock = std::function<store::OfferTime()>;
  // The end of a job: status, stamped log text, reason, the pipeline, the job, and the
  // pipeline as read before the end. The scheduling loop's completion (retries, roll-up,
  // events) goes here; absent: the job is finished from "running" and its pipeline rolled up.
  using CompleteFunc =
      std::function<void(store::JobStatus, const std::string&, store::JobReason,
                         const store::Pipeline&, const store::Job&, const store::Pipeline&)>;

  explicit Remote(Runner& r) : runner_(r) {}
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  Clock Now;                                         // Absent: the runner's clock.
  std::function<bool(const store::Pipeline&)> Hold;  // True holds a pipeline; absent: never.
  CompleteFunc Complete;
  std::chrono::seconds DefaultTimeout{0};  // The server's default job time limit; 0: none.

  // Hands this runner the first offered job, in id order, that stands in a tier holding it,
  // that it may run, whose pipeline is not held, and that it wins the claim of. Nothing when
  // there is none (or no storage path yet).
  Result<std::optional<RemotePayload>> Claim(const base::Context& ctx, const store::Runner& r);
  // Whether the runner's owner allows it a job of the repository.
  bool mayRun(const base::Context& ctx, bool protected_ref, const store::Runner& r,
              const store::Repo& repo);
  Result<RemotePayload> payload(const base::Context& ctx, const store::Repo& repo,
                                const store::Pipeline& p, const store::Job& j,
                                const store::Runner& r);

  // The jobs below must be held by the runner (else ErrNotFound) and, except for a finish,
  // be running (else ErrJobNotRunning).

  // Appends masked log text; true (and nothing written) tells the runner to stop: the job is no
  // longer running on it. Only complete lines are appended: a secret cut in two by the
  // runner's posts would otherwise pass the mask. The unfinished last line waits for the next
  // post (at most kLogTail bytes, past which it goes as it is) or for the job's end.
  Result<bool> RemoteLog(const base::Context& ctx, const store::Runner& r, std::int64_t job_id,
                         std::string_view text);
  // Places the earlier jobs' artifacts that the job takes in into dir, an existing folder.
  Status RemoteInputs(const base::Context& ctx, const std::string& dir, const store::Runner& r,
                      std::int64_t job_id);
  // Takes the run's one artifact upload (ErrArtifactsTaken for any later one, also after a
  // refused one): unpack (when given) places what the runner sent into dir, and the job's
  // declared artifacts are taken from there. unpack's error is the upload's.
  Status RemoteArtifacts(const base::Context& ctx, const std::string& dir, const store::Runner& r,
                         std::int64_t job_id, const std::function<Status()>& unpack = {});
  // The runner's report: "success", "canceled", anything else failed with the message. A job
  // that is no longer running is left alone.
  Status RemoteFinish(const base::Context& ctx, const store::Runner& r, std::int64_t job_id,
                      std::string_view status, std::string_view message);
  // Fails the running jobs of revoked runners, of runners silent longer than kSilenceLimit
  // (except do-not-interrupt jobs) and of runs past their limit plus kSilenceLimit.
  void reapRemote(const base::Context& ctx);
  // The current time of Now, else of the runner's clock; the scheduling loop times offers by it.
  store::OfferTime now() const;

  // The running jobs of a repository being deleted that separate runners held
  // (store::WithdrawRepoJobs): their rows go, yet each runner's next call about its job is
  // answered as for a canceled one (a log post with "cancel", a report taken without a word).
  // A job is forgotten at its runner's report, or once the runner has said nothing of it for
  // kSilenceLimit.
  void Withdraw(const std::vector<store::HeldJob>& held);
  // Whether the runner held the job when its repository was deleted (and has not reported it
  // since); counts as the runner's contact about it.
  bool Withdrawn(std::int64_t runner_id, std::int64_t job_id);

 private:
  // Per job handed out: its mask list and whether this run's artifacts arrived. The lock
  // orders an upload and the finish of one job.
  struct handed {
    std::mutex mu;
    std::vector<std::string> mask;  // Guarded by mu_ (of Remote).
    bool uploaded = false;          // Guarded by mu.
    std::mutex logMu;               // Orders the log posts of the job.
    std::string tail;               // The unfinished last line sent so far; guarded by logMu.
  };
  // The job's entry; a new one is kept only when create is set.
  std::shared_ptr<handed> stateOf(std::int64_t job_id, bool create);
  std::vector<std::string> maskOf(std::int64_t job_id);
  Result<store::Job> runningJob(const base::Context& ctx, const store::Runner& r,
                                std::int64_t job_id);

  // Forgets a withdrawn job of the runner; whether there was one.
  bool forgetWithdrawn(std::int64_t runner_id, std::int64_t job_id);

  Runner& runner_;
  std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<handed>> handed_;  // Guarded by mu_.
  struct withdrawnJob {
    std::int64_t runner = 0;
    store::OfferTime seen{};  // The runner's last call about it.
  };
  std::map<std::int64_t, withdrawnJob> withdrawn_;  // By job id; guarded by mu_.
};

}  // namespace wendrix::runner
