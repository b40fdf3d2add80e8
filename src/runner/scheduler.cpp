// The scheduling loop: every 2 seconds the pipelines that still have work are settled by the
// gate, and each ready queued job either starts on a task of its own within the built-in
// runner's slots or is offered, tier by tier, to the separate runners of its repository. The
// store settles every race: a job starts only through the guarded change from "queued" to
// "running", whether the built-in runner or a separate runner's claim makes it.
#include <algorithm>
#include <condition_variable>
#include <limits>

#include "base/strings.h"
#include "ci/ci.h"
#include "runner/gate_input.h"
#include "runner/remote.h"
#include "runner/routing.h"
#include "runner/runner.h"
#include "store/ci/job_runs.h"
#include "store/ci/pipeline_status.h"
#include "store/repos.h"
#include "store/store.h"

namespace wendrix::runner {

namespace {

constexpr std::string_view kFallbackName = "Wendrix runner";

bool waiting(const store::Job& j) {
  return j.Status == store::JobStatus::kQueued || j.Status == store::JobStatus::kManual;
}

const std::string kMissingNeed = "a required job is not part of this pipeline\n";
const std::string kSkipNote = "skipped because an earlier job failed\n";

ci::Job gateDef(const store::Job& j) {
  ci::Job d;
  d.Name = j.Name;
  d.Stage = j.Stage;
  d.Needs = j.Needs;
  d.Optional = j.Optional;
  d.NeedsSet = j.NeedsSet;
  d.AllowFailure = j.AllowFailure;
  d.When = j.When;
  return d;
}

}  // namespace

GateInput GateInputOf(const std::vector<store::Job>& jobs) {
  GateInput in;
  for (const auto& j : jobs) {
    in.defs.push_back(gateDef(j));
    in.statuses[j.Name] = std::string(store::JobStatusText(j.Status));
  }
  return in;
}

Runner::~Runner() { JoinJobs(); }

void Runner::JoinJobs() {
  // A job that ends while it is joined may start its pipeline's event task; that one is
  // joined too.
  for (;;) {
    std::list<task> left;
    {
      std::lock_guard lock(taskMu_);
      left.swap(tasks_);
    }
    if (left.empty()) return;
    for (auto& t : left)
      if (t.thread.joinable()) t.thread.join();
  }
}

void Runner::logError(std::string_view msg, const Error& err) {
  if (Log) Log->Error(msg, {base::ErrAttr(err)});
}

void Runner::Configure(const runnercfg::Settings& s,
                       std::optional<std::map<std::string, images::Override>> presets) {
  std::unique_lock lock(mu);
  // Beyond the slots' own bound a limit changes nothing; below 1 it means none of its own.
  ctl.limit = static_cast<int>(std::clamp<std::int64_t>(s.Concurrency, 0, kSlotCapacity));
  ctl.runArgs = s.RunArgs();
  ctl.pull = s.PullPolicy;
  ctl.timeout = static_cast<int>(
      std::clamp<std::int64_t>(s.JobTimeoutMin, 0, std::numeric_limits<int>::max()));
  ctl.presets = std::move(presets);
  ctl.keep = !s.CleanupWork;
  ctl.set = true;
  std::string name = base::Trim(s.Name);
  if (!name.empty()) Name = name;
  if (Jobs) Jobs->SetPaused(s.Paused);
}

void Runner::SetStorage(const std::string& path) {
  std::unique_lock lock(mu);
  Storage = path;
}

std::string Runner::BuiltinName() const {
  std::string n = name();
  return n.empty() ? std::string(kFallbackName) : n;
}

bool Runner::Paused() const { return Jobs && Jobs->Paused(); }

int Runner::Active() const {
  std::lock_guard lock(slotMu_);
  return slotsUsed_;
}

void Runner::makeSlots(int concurrency) {
  {
    std::lock_guard lock(slotMu_);
    slotsMade_ = true;
  }
  std::unique_lock lock(mu);
  if (!ctl.set) ctl.limit = concurrency <= 0 ? 1 : concurrency;
}

void Runner::Wake() {
  {
    std::lock_guard lock(wakeMu_);
    woken_ = true;
  }
  wakeCv_.notify_all();
}

void Runner::Loop(const base::Context& ctx, int concurrency) {
  makeSlots(concurrency);
  auto next = base::Context::Clock::now() + TickEvery;
  for (;;) {
    {
      std::unique_lock lock(wakeMu_);
      std::stop_token stop = ctx.Token();
      wakeCv_.wait_until(lock, stop, next, [&] { return woken_; });
      if (ctx.Done()) return;
      woken_ = false;
    }
    Tick(ctx);
    // A pass that a wake brought early keeps the tick's time; ticks that fell during a long
    // pass collapse into one.
    auto now = base::Context::Clock::now();
    if (next <= now) {
      next += TickEvery;
      if (next <= now) next = now + std::chrono::milliseconds(1);
    }
  }
}

void Runner::Tick(const base::Context& ctx) {
  {
    // The tasks of jobs that ended are joined here, off the jobs' own tasks.
    std::lock_guard lock(taskMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (storage().empty() || (Frozen && Frozen())) return;
  auto active = store::ActivePipelines(*Store, ctx);
  if (!active) {
    logError("pipelines", active.error());
    return;
  }
  for (const auto& p : *active) {
    if (ctx.Done()) return;
    schedule(ctx, p);
  }
  if (Separate) Separate->reapRemote(ctx);
}

bool Runner::settle(const base::Context& ctx, std::int64_t pipeline_id) {
  bool any = false;
  for (;;) {
    auto jobs = store::JobsByPipeline(*Store, ctx, pipeline_id);
    if (!jobs) {
      logError("jobs", jobs.error());
      return any;
    }
    auto in = GateInputOf(*jobs);
    bool changed = false;
    for (std::size_t i = 0; i < jobs->size(); ++i) {
      const auto& j = (*jobs)[i];
      if (!waiting(j)) continue;
      switch (ci::Gate(in.defs, in.statuses, in.defs[i])) {
        case ci::Decision::kFail: {
          auto done = store::FinishJobReason(*Store, ctx, j.ID, j.Status, store::JobStatus::kFailed,
                                             kMissingNeed, store::JobReason::kNone);
          if (!done) {
            logError("fail", done.error());
            break;
          }
          in.statuses[j.Name] = "failed";
          changed = true;
          break;
        }
        case ci::Decision::kSkip: {
          auto done = store::SkipJob(*Store, ctx, j.ID, kSkipNote);
          if (!done) {
            logError("skip", done.error());
            break;
          }
          in.statuses[j.Name] = "skipped";
          changed = true;
          break;
        }
        case ci::Decision::kReady:
        case ci::Decision::kWait:
          break;
      }
    }
    if (!changed) return any;
    any = true;
  }
}

void Runner::schedule(const base::Context& ctx, const store::Pipeline& pipeline) {
  const bool gated = settle(ctx, pipeline.ID);
  store::Pipeline p = pipeline;
  // The gate's failures and skips change jobs as a job's end does, so the pipeline follows
  // them: one whose jobs the gate all ended is finished, not left waiting. A pipeline none of
  // whose jobs has started yet still waits for a runner.
  if (p.Status == store::PipelineStatus::kRunning || gated) {
    if (auto r = store::RefreshPipelineStatus(*Store, ctx, p.ID, store::Unstarted::kStayQueued)) {
      p.Status = r->Status;
      // This roll-up can be the one that sees a job's end first; the event follows the
      // change of status, whoever made it.
      if (r->Changed && !ctx.Done()) announce(p, r->Status);
    }
  }
  if (Hold && Hold(p)) return;
  auto jobs = store::JobsByPipeline(*Store, ctx, p.ID);
  if (!jobs) {
    logError("jobs", jobs.error());
    return;
  }
  auto in = GateInputOf(*jobs);
  TierCache cache;  // For this pass.
  for (std::size_t i = 0; i < jobs->size(); ++i) {
    const auto& j = (*jobs)[i];
    if (!waiting(j)) continue;
    switch (ci::Gate(in.defs, in.statuses, in.defs[i])) {
      case ci::Decision::kFail:
        (void)store::FinishJobReason(*Store, ctx, j.ID, j.Status, store::JobStatus::kFailed,
                                     kMissingNeed, store::JobReason::kNone);
        in.statuses[j.Name] = "failed";
        continue;
      case ci::Decision::kSkip:
        (void)store::SkipJob(*Store, ctx, j.ID, kSkipNote);
        in.statuses[j.Name] = "skipped";
        continue;
      case ci::Decision::kWait:
        continue;
      case ci::Decision::kReady:
        break;
    }
    // A ready manual job waits to be played.
    if (j.Status != store::JobStatus::kQueued) continue;
    if (!j.ResourceGroup.empty()) {
      auto busy = store::ResourceBusy(*Store, ctx, j.RepoID, j.ResourceGroup, j.ID);
      if (busy && *busy) continue;
    }
    bool slot = acquireSlot();
    auto prot = refIsProtected(ctx, j.RepoID, p.Ref);
    bool protected_ref = !prot || *prot;
    if (protected_ref) noteProtected(ctx, j.RepoID, j.ID);
    const auto& tiers = tiersFor(ctx, *Store, cache, j.RepoID, protected_ref);
    if (tiers.size() >= 2) {
      auto run = store::JobRunOf(*Store, ctx, j.ID);
      auto now = Separate ? Separate->now() : clock().Now();
      auto at = Advance(tiers, run.OfferTier, run.OfferAt, slot, now);
      if (!at.builtin) {
        if (slot) releaseSlot();
        if (at.record) (void)store::SetJobOffer(*Store, ctx, j.ID, at.index, now);
        continue;
      }
    }
    if (!slot) continue;
    std::lock_guard starting(startMu_);
    auto marked = store::MarkJobRunning(*Store, ctx, j.ID);
    if (!marked || !*marked) {
      releaseSlot();
      continue;
    }
    (void)store::SetJobRunner(*Store, ctx, j.ID, 0, BuiltinName());
    (void)store::ClearJobOffer(*Store, ctx, j.ID);
    in.statuses[j.Name] = "running";
    start(ctx, p, j);
  }
}

void Runner::noteProtected(const base::Context& ctx, std::int64_t repo_id, std::int64_t job_id) {
  {
    std::lock_guard lock(notedMu_);
    if (!protectedNoted_.insert(job_id).second) return;
  }
  auto repo = store::RepoByID(*Store, ctx, repo_id);
  if (!repo) return;
  auto names = ExcludedForProtected(ctx, *Store, *repo);
  if (names.empty()) return;
  // No time stamp: the note is about the job, not a moment of its run.
  (void)store::AppendJobLog(*Store, ctx, job_id,
                            "Protected branch: this job only runs on the built-in runner, global "
                            "runners, group runners and account runners of maintainers. "
                            "Skipped: " +
                                base::Join(names, ", ") + "\n");
}

bool Runner::acquireSlot() {
  if (Paused()) return false;
  int limit = controls().limit;
  std::lock_guard lock(slotMu_);
  if (!slotsMade_) return true;
  if (limit > 0 && slotsUsed_ >= limit) return false;
  if (slotsUsed_ >= kSlotCapacity) return false;
  ++slotsUsed_;
  return true;
}

void Runner::releaseSlot() {
  std::lock_guard lock(slotMu_);
  if (slotsMade_ && slotsUsed_ > 0) --slotsUsed_;
}

void Runner::start(const base::Context& ctx, const store::Pipeline& p, const store::Job& j) {
  // Counted before the task starts, so a shutdown that begins now already waits for it.
  if (j.DoNotInterrupt) protected_.fetch_add(1);
  // Entered for Interrupt before the task starts: an interrupt between taking the slot and the
  // task's first steps is kept, not lost.
  {
    std::lock_guard lock(cancelMu_);
    cancel_[j.ID] = running{[] {}, std::make_shared<std::atomic<bool>>(false), j.RepoID};
    writing_.insert(j.ID);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(taskMu_);
  tasks_.push_back(task{std::thread([this, ctx, p, j, done] {
                          execute(ctx, p, j);
                          done->store(true);
                        }),
                        done});
}

}  // namespace wendrix::runner
