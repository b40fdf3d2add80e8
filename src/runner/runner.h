// The built-in CI runner: one job of a pipeline run on this server from start to end (runOne):
// a fresh work folder with the checkout, caches and earlier jobs' artifacts, the job script,
// the job's environment with its mask list, the images and service containers, the job
// container whose output becomes the shared job log, and afterwards the artifacts and caches.
// Also the scheduler (scheduler.cpp): the loop that settles pipelines by the gate and starts
// their ready jobs within the runner's slots, and the end of a run (execute.cpp): retries,
// time limits, interruption and the pipeline event. The time it reads comes from its clock
// (clock.h). Uses base, store, ci, images, gitrepo, access and runnercfg; the docker and git
// programs run as children.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "images/images.h"
#include "runner/clock.h"
#include "runnercfg/settings.h"
#include "runnercfg/tracker.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/repos.h"

namespace wendrix::store {
class Store;
}

namespace wendrix::runner {

class logSink;
class Remote;
struct RunMark;
struct RemotePayload;

// What a run needs to know of another job of its pipeline.
struct PipelineJob {
  std::string Name;
  std::string Stage;
  bool Succeeded = false;  // The job's status is "success".
  std::vector<std::string> ArtifactPaths;
};

// The CI rows that a run reads and writes besides the job and its pipeline. The server fills
// it from the store's pipeline, job and artifact families.
class JobRows {
 public:
  virtual ~JobRows() = default;
  // Every job of the pipeline, by position and then id.
  virtual Result<std::vector<PipelineJob>> PipelineJobs(const base::Context& ctx,
                                                        std::int64_t pipeline_id) = 0;
  // The stored copy of a declared artifact path of the successful job of that name in the
  // pipeline; ErrNotFound otherwise.
  virtual Result<std::string> ArtifactPath(const base::Context& ctx, std::int64_t pipeline_id,
                                           std::string_view job_name, std::string_view path) = 0;
  virtual Status AddArtifact(const base::Context& ctx, std::int64_t job_id, std::string_view path,
                             std::string_view storage_path, std::int64_t size,
                             std::optional<std::chrono::system_clock::time_point> expires) = 0;
  // Appends text to the job's log, within the stored log's cap.
  virtual Status AppendJobLog(const base::Context& ctx, std::int64_t job_id,
                              std::string_view text) = 0;
};

// The store-backed JobRows of a runner (store_rows.cpp).
std::shared_ptr<JobRows> StoreRows(store::Store& st);

// What happened to a pipeline, for the web layer's event delivery: a pipeline that turned
// "success" or "failed".
struct Event {
  std::string Type;  // "pipeline_success" or "pipeline_failure".
  std::string Project;
  std::string Branch;  // The ref without "refs/heads/"; a tag ref stays whole.
  std::string Commit;
  std::string Summary;
  std::string URL;
  std::string PipelineID;  // Decimal.
};

// The event of a pipeline whose status turned to status: "pipeline_success" or
// "pipeline_failure" with the pipeline's facts and its page under base_url; none for any other
// status or when the repository cannot be read.
std::optional<Event> PipelineEvent(store::Store& st, std::string_view base_url,
                                   const store::Pipeline& p, store::PipelineStatus status);

// Whether a failed job is retried: with a retry maximum above 0 not yet reached, for a known
// reason that the job's retry reasons name (none: any reason; "always"; the reason itself;
// "stuck_or_timeout_failure" for a time-out).
bool shouldRetry(store::JobReason reason, const store::Job& j);
// A run's failure by its text: "runner_system_failure" or "is not available" name the runner's
// fault, a passed deadline a time-out, anything else the script.
store::JobReason classifyFailure(const Error& err);
// "Job timed out after <limit> (limit: <source text>)" for the sources "job", "runner" and
// "server".
std::string TimedOutLine(std::chrono::seconds limit, std::string_view source);
// Hours, minutes and seconds with their letters: 0s, 45s, 1m30s, 1h, 1h30s, 3h5m.
std::string FormatLimit(std::chrono::nanoseconds d);

// The built-in runner's live settings.
struct control {
  int limit = 0;                     // Most local jobs at once; 0 or less: no own limit.
  std::vector<std::string> runArgs;  // Extra "docker run" arguments (resource limits).
  std::string pull;                  // "always", "never", "if-not-present" or empty.
  int timeout = 0;                   // Maximum job duration in minutes; 0 or less: none.
  // Preset overrides of the runner settings; in force once set, when present (even empty).
  std::optional<std::map<std::string, images::Override>> presets;
  bool keep = false;  // Work folders stay after their job.
  bool set = false;   // The settings were applied at least once.
};

// What runOne leaves to its caller.
struct RunOutcome {
  // The values to mask in any text written about the run (secret values, expanded values, the
  // job token); empty when the run failed before the job's environment existed.
  std::vector<std::string> Mask;
  Status Err;  // Failures that are the runner's own begin "runner_system_failure: ".
  // The job container's exit status when it ran to an end; -1 otherwise.
  int ExitCode = -1;
};

class Runner {
 public:
  using RunFunc =
      std::function<RunOutcome(const base::Context&, const store::Pipeline&, const store::Job&)>;

  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner();  // Waits for the tasks of jobs still running.

  // The pipeline hold test; true leaves the pipeline alone for a pass. Absent: never hold.
  std::function<bool(const store::Pipeline&)> Hold;
  // True while a restore waits for the restart: no job starts and none is offered to a
  // separate runner, as whatever it wrote would be lost. Absent: never.
  std::function<bool()> Frozen;
  store::Store* Store = nullptr;
  std::string GitBin;   // The git program; empty: "git".
  std::string Docker;   // The docker client; empty: "docker".
  std::string Storage;  // The data folder; guarded by mu.
  std::string BaseURL;  // The public base URL.
  // The base URL the built-in runner's jobs are given instead: the server's address on the
  // docker bridge when BaseURL names a loopback host, which inside a container is the
  // container itself. Empty: BaseURL.
  std::string JobBaseURL;
  std::string Network;  // The network of jobs without services; empty: "bridge".
  // This installation in the labels of its jobs' containers and networks (the state folder).
  std::string Install;
  // This installation's id, in the names of its jobs' containers and networks, so that two
  // installations sharing a docker engine never take each other's names.
  std::string InstallID;
  std::string Name;  // The built-in runner's name; guarded by mu.
  // Preset overrides of the configuration; absent when none.
  std::optional<std::map<std::string, images::Override>> Presets;
  std::shared_ptr<JobRows> Rows;
  std::chrono::seconds Timeout{0};  // The server's default job time limit; 0: none.
  base::Logger* Log = nullptr;      // May be absent.
  // Receives "pipeline_success" and "pipeline_failure" on a task of its own (joined with the
  // jobs' tasks), so its deliveries hold no slot and no pass of the loop.
  std::function<void(std::int64_t repo_id, const Event&)> OnEvent;
  std::shared_ptr<runnercfg::Tracker> Jobs;  // May be absent.
  // What runs a started job; absent: runOne.
  RunFunc Run;
  // The clock of the jobs' stamps, their time limits and the shutdown's wait; absent: the real
  // clock. Set before the runner is used.
  std::shared_ptr<runner::Clock> Time;
  // The hand-off to separate runners (remote.h): its clock times the offers of ready jobs, and
  // each pass fails through it the jobs of runners that went away. Absent: the runner's own
  // clock, and no reaping.
  std::shared_ptr<Remote> Separate;
  control ctl;  // Guarded by mu.
  mutable std::shared_mutex mu;

  std::string storage() const;
  control controls() const;
  std::string name() const;
  runner::Clock& clock() const { return Time ? *Time : RealClock(); }

  // The scheduler (scheduler.cpp).
  // Applies the built-in runner's saved settings and its preset overrides.
  void Configure(const runnercfg::Settings& s,
                 std::optional<std::map<std::string, images::Override>> presets);
  void SetStorage(const std::string& path);
  // The time between the loop's passes when nothing wakes it.
  std::chrono::milliseconds TickEvery{2000};
  // A pass every TickEvery, and one after each Wake, until the context ends.
  void Loop(const base::Context& ctx, int concurrency);
  // Starts the loop's next pass at once rather than at its next tick: a job became ready or a
  // slot came free. The tick stays as the fallback; wakes during a pass give one more pass.
  void Wake();
  // The first steps of Loop: the slots, and the limit unless Configure set one.
  void makeSlots(int concurrency);
  void Tick(const base::Context& ctx);
  // Waits for the tasks of the jobs started so far and of the events they raised; at
  // shutdown, once the loop has ended.
  void JoinJobs();
  int Active() const;  // Occupied slots.
  bool Paused() const;
  std::string BuiltinName() const;  // Name, or "Wendrix runner".
  // Applies the gate's "fail" and "skip" until nothing changes; true when it changed a job.
  bool settle(const base::Context& ctx, std::int64_t pipeline_id);

  // The end of a run (execute.cpp).
  // Stops the running local jobs of the ids; others are passed over. The ids it reached: their
  // own tasks write their end, the line of a person's cancel included.
  std::vector<std::int64_t> Interrupt(const std::vector<std::int64_t>& ids);
  // Stops the running local jobs of a repository that is being deleted, whose rows go with it:
  // their tasks remove their containers and write nothing of their end. The ids it reached.
  std::vector<std::int64_t> Withdraw(std::int64_t repo_id);
  // Waits until the tasks of the jobs have ended (their slots free), at most for the time
  // given; false when some still run then.
  bool WaitEnded(const std::vector<std::int64_t>& ids, std::chrono::milliseconds limit);
  // Whether a task of this runner still runs the job or writes its end: its log can still grow
  // although its status may be final already (a person's cancel is written before the job's
  // task closes the log with its last line).
  bool Writing(std::int64_t job_id);
  // Blocks while do-not-interrupt jobs run, reporting each new count.
  void WaitProtected(const std::function<void(std::int64_t)>& report);
  std::int64_t ProtectedRunning() const { return protected_.load(); }
  // Retries or finishes the job, settles and rolls up its pipeline and raises the pipeline
  // event once. While the server drains (draining), no retry and no event. False when the job
  // was no longer running, so nothing of this end was written.
  bool complete(store::JobStatus status, const std::string& log, store::JobReason reason,
                const store::Pipeline& p, const store::Job& j, const store::Pipeline& before,
                bool draining = false);

  // Runs the job of the pipeline under the context, which carries its cancellation and time
  // limit. Every way out after the work folder was made removes it again (unless the settings
  // keep work folders).
  RunOutcome runOne(const base::Context& ctx, const store::Pipeline& p, const store::Job& j);

  // Runs a separate runner's job on this machine (remote.cpp): the workspace in dir is
  // prepared as for a local run, filled by clone with the repository and by inputs with the
  // earlier jobs' artifacts; the payload's script runs in the job container, every declared
  // artifact must then be a file in the workspace, and the caches of this machine's storage
  // are saved. Every finished log line, masked with the payload's mask list, goes to out. The
  // context bounds the run; the folder stays.
  using FillFunc = std::function<Status(const base::Context&, const std::string& dir)>;
  Status RunRemote(const base::Context& ctx, const RemotePayload& payload, const std::string& dir,
                   const std::function<void(const std::string& line)>& out, const FillFunc& clone,
                   const FillFunc& inputs) const;

  // Whether the ref (a full ref) of a pipeline of the repository is protected.
  Result<bool> refIsProtected(const base::Context& ctx, std::int64_t repo_id,
                              std::string_view ref) const;

  // The steps of a run, exposed for their tests and for the separate-runner side.
  void finishWorkDir(const std::string& dir) const;
  std::string cacheRoot(std::int64_t repo_id) const;  // <storage>/cache/<repo id>
  std::string cacheDir(std::int64_t repo_id, std::string_view key) const;
  // The preparation of a workspace, before the job's environment: the folder emptied and
  // made, filled by clone, the commit checked out, the caches restored, the inputs placed and
  // the job script written. An absent clone or inputs does nothing.
  // owner: the repository's mark (folders.h); a cache folder marked otherwise is never
  // restored and is replaced when saved. Empty (a separate runner's machine, which cannot
  // know the repository's creation): the folder is used as it is.
  Status prepareWork(const base::Context& ctx, const std::string& work, std::int64_t repo_id,
                     const std::string& sha, const store::Job& j, const FillFunc& clone,
                     const FillFunc& inputs, std::string_view script,
                     std::string_view owner = {}) const;
  Status restoreCache(std::int64_t repo_id, const std::string& work, const store::Job& j,
                      std::string_view owner = {}) const;
  Status saveCache(std::int64_t repo_id, const std::string& work, const store::Job& j,
                   std::string_view owner = {}) const;

  struct JobEnv {
    std::map<std::string, std::string> vars;
    std::vector<std::string> mask;
  };
  // Where a job runs: in a container of this server's engine, which reaches the server at
  // JobBaseURL when one is set, or on a separate runner's machine (BaseURL).
  enum class JobSite { kBuiltIn, kSeparate };
  // commit_time is the commit's committer time when it was read already (runOne reads it
  // while the work folder is prepared); read here otherwise.
  Result<JobEnv> environment(const base::Context& ctx, const std::string& token,
                             const store::Repo& repo, const store::Pipeline& p, const store::Job& j,
                             JobSite site,
                             std::optional<Result<std::string>> commit_time = std::nullopt) const;
  Status materialize(const base::Context& ctx, const std::string& dir, const store::Pipeline& p,
                     const store::Job& j) const;
  // Stores the job's declared artifacts in its artifact folder, which is first made the
  // job's own (folders.h): a folder of an earlier job of the same id goes.
  Status collect(const base::Context& ctx, const std::string& dir, const store::Job& j) const;

  // The container step; exit_code receives the job container's status when it ran to an end.
  Status execContainer(const base::Context& ctx, logSink& sink, const std::string& work,
                       const std::map<std::string, std::string>& env, const store::Job& j,
                       int* exit_code = nullptr) const;

  struct Resolved {
    std::string image;               // Empty when it cannot run.
    std::vector<std::string> lines;  // What the log says of the image, also on failure.
    Status err;
    // A plain image whose facts (id, digests) are still to be read and described; empty when
    // lines says all.
    std::string later;
  };
  // The image to run for a job's or service's image (a preset alias or a plain image). With
  // later, a plain image is not inspected yet: the caller reads its facts while its container
  // starts.
  Resolved resolveImage(const base::Context& ctx, const std::string& image,
                        bool later = false) const;

  struct Inspected {
    std::string id;
    std::vector<std::string> digests;
  };
  Inspected inspectImage(const base::Context& ctx, const std::string& image) const;

  // Starts the job's service containers on a network of their own; the cleanup removes them
  // and the network.
  struct Services {
    std::string network;
    std::function<void()> cleanup;
  };
  Result<Services> startServices(const base::Context& ctx, const store::Job& j,
                                 const std::vector<store::Service>& resolved,
                                 const RunMark& mark) const;

  std::string dockerProgram() const { return Docker.empty() ? "docker" : Docker; }
  std::string gitProgram() const { return GitBin.empty() ? "git" : GitBin; }

 private:
  void schedule(const base::Context& ctx, const store::Pipeline& p);
  // Writes once per job, for the life of the runner, which runners a protected-ref job of the
  // repository skips.
  void noteProtected(const base::Context& ctx, std::int64_t repo_id, std::int64_t job_id);
  bool acquireSlot();
  void releaseSlot();
  void start(const base::Context& ctx, const store::Pipeline& p, const store::Job& j);
  void execute(const base::Context& ctx, const store::Pipeline& p, const store::Job& j);
  store::JobReason cancelReason(std::int64_t repo_id, std::int64_t job_id);
  void trackStart(const store::Job& j);
  // Hands "pipeline_success" or "pipeline_failure" to OnEvent on a task of its own; other
  // statuses raise nothing.
  void announce(const store::Pipeline& p, store::PipelineStatus status);
  void logError(std::string_view msg, const Error& err);

  static constexpr int kSlotCapacity = 64;
  mutable std::mutex slotMu_;
  bool slotsMade_ = false;  // Guarded by slotMu_.
  int slotsUsed_ = 0;       // Guarded by slotMu_.

  struct running {
    base::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> interrupted;
    std::int64_t repo = 0;
  };
  // Held from a job's start in the store until its entry below is made, so that a repository's
  // deletion (Withdraw) sees every job the loop started.
  std::mutex startMu_;
  std::mutex cancelMu_;
  std::map<std::int64_t, running> cancel_;  // Guarded by cancelMu_.
  // The jobs whose tasks have started and not yet written their end, once per task (a retried
  // job's next task can start before the last one is done). Guarded by cancelMu_.
  std::multiset<std::int64_t> writing_;
  // Jobs whose repository is being deleted: their tasks write nothing of their end. Guarded by
  // cancelMu_.
  std::set<std::int64_t> withdrawn_;
  std::condition_variable ended_;  // A task left writing_.
  std::atomic<std::int64_t> protected_{0};
  std::mutex notedMu_;
  std::set<std::int64_t> protectedNoted_;  // Guarded by notedMu_.

  // The jobs' own tasks and the pipeline events' (announce); finished ones are joined on the
  // next pass.
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex taskMu_;
  std::list<task> tasks_;  // Guarded by taskMu_.

  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool woken_ = false;  // Guarded by wakeMu_.
};

}  // namespace wendrix::runner
