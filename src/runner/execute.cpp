// The end of a local run: the job's task with its time limit and cancel function, the choice
// between a retry and the job's end, the pipeline's roll-up and its one event, and the
// shutdown's wait for do-not-interrupt jobs.
#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "ci/vars.h"
#include "runner/joblog.h"
#include "runner/runner.h"
#include "store/ci/job_runs.h"
#include "store/ci/job_tokens.h"
#include "store/ci/pipeline_status.h"
#include "store/repos.h"
#include "store/store.h"

namespace wendrix::runner {

namespace {

bool holds(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

bool shouldRetry(store::JobReason reason, const store::Job& j) {
  if (j.RetryMax <= 0 || j.Attempt >= j.RetryMax || reason == store::JobReason::kNone) return false;
  std::string_view text = store::JobReasonText(reason);
  return j.RetryWhen.empty() || holds(j.RetryWhen, "always") || holds(j.RetryWhen, text) ||
         (reason == store::JobReason::kJobExecutionTimeout &&
          holds(j.RetryWhen, "stuck_or_timeout_failure"));
}

store::JobReason classifyFailure(const Error& err) {
  std::string text = err.Text();
  if (text.find("runner_system_failure") != std::string::npos ||
      text.find("is not available") != std::string::npos)
    return store::JobReason::kRunnerSystemFailure;
  if (err.Is(base::ErrDeadlineExceeded) || text.find("deadline exceeded") != std::string::npos)
    return store::JobReason::kJobExecutionTimeout;
  return store::JobReason::kScriptFailure;
}

std::string FormatLimit(std::chrono::nanoseconds d) {
  auto total = static_cast<std::int64_t>(std::llround(std::chrono::duration<double>(d).count()));
  std::int64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (m > 0) out += std::to_string(m) + "m";
  if (s != 0 || out.empty()) out += std::to_string(s) + "s";
  return out;
}

std::string TimedOutLine(std::chrono::seconds limit, std::string_view source) {
  std::string what(source);
  if (source == "job") what = "timeout in wend-ci-cd.yml";
  if (source == "runner") what = "runner maximum job duration";
  if (source == "server") what = "server default (ci.timeout_seconds)";
  return "Job timed out after " + FormatLimit(limit) + " (limit: " + what + ")";
}

std::vector<std::int64_t> Runner::Interrupt(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> reached;
  std::lock_guard lock(cancelMu_);
  for (auto id : ids) {
    auto it = cancel_.find(id);
    if (it == cancel_.end()) continue;
    it->second.interrupted->store(true);
    it->second.cancel();
    reached.push_back(id);
  }
  return reached;
}

std::vector<std::int64_t> Runner::Withdraw(std::int64_t repo_id) {
  std::vector<std::int64_t> reached;
  std::lock_guard starting(startMu_);
  std::lock_guard lock(cancelMu_);
  for (auto& [id, entry] : cancel_) {
    if (entry.repo != repo_id) continue;
    withdrawn_.insert(id);
    entry.interrupted->store(true);
    entry.cancel();
    reached.push_back(id);
  }
  return reached;
}

bool Runner::WaitEnded(const std::vector<std::int64_t>& ids, std::chrono::milliseconds limit) {
  std::unique_lock lock(cancelMu_);
  return ended_.wait_for(lock, limit, [&] {
    return std::none_of(ids.begin(), ids.end(),
                        [&](std::int64_t id) { return writing_.contains(id); });
  });
}

bool Runner::Writing(std::int64_t job_id) {
  std::lock_guard lock(cancelMu_);
  return writing_.contains(job_id);
}

void Runner::WaitProtected(const std::function<void(std::int64_t)>& report) {
  std::int64_t last = -1;
  for (std::int64_t n = protected_.load(); n > 0; n = protected_.load()) {
    if (n != last && report) {
      report(n);
      last = n;
    }
    clock().Sleep(base::Context::Background(), std::chrono::seconds(1));
  }
}

store::JobReason Runner::cancelReason(std::int64_t repo_id, std::int64_t job_id) {
  auto row = store::JobByID(*Store, base::Context::Background(), repo_id, job_id);
  if (row && row->Reason == store::JobReason::kCanceledByUser)
    return store::JobReason::kCanceledByUser;
  return store::JobReason::kCanceledByNewerPipeline;
}

void Runner::trackStart(const store::Job& j) {
  if (!Jobs) return;
  runnercfg::JobInfo info;
  info.ID = j.ID;
  info.Started = clock().Now();
  info.Name = j.Name;
  info.Pipeline = j.PipelineID;
  info.Image = j.Image;
  if (Store) {
    if (auto repo = store::RepoByID(*Store, base::Context::Background(), j.RepoID)) {
      info.Project = repo->FullPath();
      info.URL = std::string(base::TrimRightView(BaseURL, "/")) + "/" + info.Project +
                 "/-/pipelines/" + std::to_string(j.PipelineID) + "/jobs/" + std::to_string(j.ID);
    }
  }
  Jobs->Start(std::move(info));
}

void Runner::execute(const base::Context& ctx, const store::Pipeline& p, const store::Job& j) {
  auto bg = base::Context::Background();
  store::Pipeline before;
  if (auto read = store::PipelineByID(*Store, bg, p.RepoID, p.ID)) before = *read;

  // A do-not-interrupt job outlives the loop's context; the shutdown waits for it.
  base::Context parent = j.DoNotInterrupt ? bg : ctx;
  auto [jobCtx, cancel] = base::WithCancel(parent);
  // start() entered the job before its task began, so an interrupt that came in between is
  // in the flag and takes effect now.
  std::shared_ptr<std::atomic<bool>> interrupted;
  {
    std::lock_guard lock(cancelMu_);
    running& entry = cancel_[j.ID];
    if (!entry.interrupted) entry.interrupted = std::make_shared<std::atomic<bool>>(false);
    entry.cancel = cancel;
    interrupted = entry.interrupted;
  }
  if (interrupted->load()) cancel();

  std::chrono::seconds limit = j.Timeout > std::chrono::seconds(0) ? j.Timeout : Timeout;
  std::string source = j.Timeout > std::chrono::seconds(0) ? "job" : "server";
  auto cap = std::chrono::minutes(controls().timeout);
  if (cap > std::chrono::minutes(0) && (limit <= std::chrono::seconds(0) || cap < limit)) {
    limit = cap;
    source = "runner";
  }
  trackStart(j);

  Clock::Limit armed{jobCtx, [] {}, [] { return false; }};
  if (limit > std::chrono::seconds(0)) armed = clock().Arm(jobCtx, limit);
  const base::Context& runCtx = armed.ctx;

  RunOutcome out = Run ? Run(runCtx, p, j) : runOne(runCtx, p, j);

  store::JobStatus status = store::JobStatus::kSuccess;
  store::JobReason reason = store::JobReason::kNone;
  std::string log;
  bool draining = ctx.Done();
  if (!out.Err) {
    if (interrupted->load() && !draining) {
      reason = cancelReason(j.RepoID, j.ID);
      status = store::JobStatus::kCanceled;
      log = stampAt(clock().Now(),
                    reason == store::JobReason::kCanceledByUser
                        ? "canceled by a user"
                        : "canceled because a newer pipeline started for the same ref");
    } else if (!jobCtx.Done() && armed.passed()) {
      status = store::JobStatus::kFailed;
      reason = store::JobReason::kJobExecutionTimeout;
      log = stampAt(clock().Now(), TimedOutLine(limit, source));
    } else {
      status = store::JobStatus::kFailed;
      reason = classifyFailure(out.Err.error());
      log = stampAt(clock().Now(), ci::Mask(out.Err.error().Text(), out.Mask));
    }
  }
  armed.release();
  bool stopped = false;  // Final once the entry is gone: Interrupt reports what it reached.
  bool gone = false;     // Its repository is being deleted, and its rows with it.
  {
    std::lock_guard lock(cancelMu_);
    cancel_.erase(j.ID);
    stopped = interrupted->load();
    gone = withdrawn_.erase(j.ID) > 0;
  }
  cancel();

  if (gone) {
    if (Jobs)
      Jobs->Finish(j.ID, std::string(store::JobStatusText(store::JobStatus::kCanceled)),
                   clock().Now());
  } else if (!(draining && !j.DoNotInterrupt && !out.Err)) {
    // At shutdown a job that the server's own stop ended stays "running": the next start's
    // sweep marks it as the runner's failure. Nothing is retried or announced during the drain.
    if (Jobs) Jobs->Finish(j.ID, std::string(store::JobStatusText(status)), clock().Now());
    // A person's cancel ended the job before its run did, so the run's finish is refused; the
    // run that the cancel reached still closes the log, after all of its output.
    if (!complete(status, log, reason, p, j, before, draining) && stopped) {
      auto noted =
          store::NoteCanceledByUser(*Store, bg, j.ID, stampAt(clock().Now(), "canceled by a user"));
      if (!noted) logError("job afronden", noted.error());
    }
  }
  {
    std::lock_guard lock(cancelMu_);
    if (auto it = writing_.find(j.ID); it != writing_.end()) writing_.erase(it);
  }
  ended_.notify_all();
  if (j.DoNotInterrupt) protected_.fetch_sub(1);
  releaseSlot();
  // The freed slot and the jobs the end made ready are taken up at once.
  Wake();
}

bool Runner::complete(store::JobStatus status, const std::string& log, store::JobReason reason,
                      const store::Pipeline& p, const store::Job& j, const store::Pipeline& before,
                      bool draining) {
  auto bg = base::Context::Background();
  if (!draining && status == store::JobStatus::kFailed && shouldRetry(reason, j)) {
    std::string line =
        stampAt(clock().Now(), base::Sprintf("retrying (%d/%d) after %s", j.Attempt + 1, j.RetryMax,
                                             std::string(store::JobReasonText(reason))));
    // The retry starts at the first tier again.
    (void)store::ClearJobOffer(*Store, bg, j.ID);
    auto requeued =
        store::RequeueJob(*Store, bg, j.ID, store::JobStatus::kRunning, j.Attempt + 1, line + log);
    if (!requeued) logError("job opnieuw", requeued.error());
    if (requeued && *requeued) {
      settle(bg, p.ID);
      if (auto r = store::RefreshPipelineStatus(*Store, bg, p.ID); !r)
        logError("pipelinestatus", r.error());
      return true;
    }
  }
  auto done =
      store::FinishJobReason(*Store, bg, j.ID, store::JobStatus::kRunning, status, log, reason);
  if (!done) logError("job afronden", done.error());
  const bool finished = done && *done;
  settle(bg, p.ID);
  auto rolled = store::RefreshPipelineStatus(*Store, bg, p.ID);
  if (!rolled) {
    // A pipeline that went with its repository has nothing left to roll up.
    if (!rolled.error().Is(store::ErrNotFound)) logError("pipelinestatus", rolled.error());
    return finished;
  }
  // Only the call whose update changed the status announces it, so the event comes once.
  if (draining || !rolled->Changed || rolled->Status == before.Status) return finished;
  announce(p, rolled->Status);
  return finished;
}

std::optional<Event> PipelineEvent(store::Store& st, std::string_view base_url,
                                   const store::Pipeline& p, store::PipelineStatus status) {
  using PS = store::PipelineStatus;
  if (status != PS::kSuccess && status != PS::kFailed) return std::nullopt;
  auto repo = store::RepoByID(st, base::Context::Background(), p.RepoID);
  if (!repo) return std::nullopt;
  bool ok = status == PS::kSuccess;
  Event ev;
  ev.Type = ok ? "pipeline_success" : "pipeline_failure";
  ev.Project = repo->FullPath();
  ev.Branch = p.Ref.rfind("refs/heads/", 0) == 0 ? p.Ref.substr(11) : p.Ref;
  ev.Commit = p.CommitSHA;
  ev.Summary =
      base::Sprintf("pipeline #%d voor %s is %s", p.ID, ev.Project, ok ? "geslaagd" : "mislukt");
  ev.URL = std::string(base::TrimRightView(base_url, "/")) + "/" + ev.Project + "/-/pipelines/" +
           std::to_string(p.ID);
  ev.PipelineID = std::to_string(p.ID);
  return ev;
}

void Runner::announce(const store::Pipeline& p, store::PipelineStatus status) {
  if (!OnEvent) return;
  auto ev = PipelineEvent(*Store, BaseURL, p, status);
  if (!ev) return;
  // Receivers may take their time limit to answer, so the event travels on a task of its own:
  // it holds neither the job's slot, nor the scheduling loop, nor a separate runner's request.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(taskMu_);
  tasks_.push_back(task{std::thread([this, repo_id = p.RepoID, ev = std::move(*ev), done] {
                          OnEvent(repo_id, ev);
                          done->store(true);
                        }),
                        done});
}

}  // namespace wendrix::runner
