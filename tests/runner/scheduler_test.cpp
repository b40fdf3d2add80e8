// The scheduling loop and the end of a run with a scripted run in place of the container and a
// clock the tests move: the gate across stages and needs, manual jobs, retries, resource
// groups, slots, the hold, the pipeline event, interruption, time limits and the shutdown's
// drain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "base/time.h"
#include "fakeclock.h"
#include "fixture.h"
#include "runner/joblog.h"
#include "runner/runner.h"
#include "store/ci/job_tokens.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"

namespace wendrix::runner::testing {
namespace {

using namespace std::chrono_literals;
using store::JobReason;
using store::JobStatus;
using store::PipelineStatus;
using ::testing::HasSubstr;

// What the scripted run does for a job, by the job's name.
enum class Act { kOK, kFail, kRunnerFault, kHold };

// Tick hands each job to a task that calls run below, where acts_ decides how it ends. The tests
// steer those tasks through hold and release, move clock_ for time limits, and read the outcome
// from the store. Whatever the tasks and the test both touch is guarded by mu_.
class Sched : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = site_.runner();
    r.Time = clock_;
    r.Run = [this](const base::Context& ctx, const store::Pipeline&, const store::Job& j) {
      return run(ctx, j);
    };
    // Events arrive on tasks of their own, so the list is filled under mu_. Tests read it through
    // events(), which joins those tasks first.
    r.OnEvent = [this](std::int64_t repo_id, const Event& ev) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(repo_id, site_.repo().ID);
      events_.push_back(ev);
    };
  }

  // A test that failed half-way lets its held jobs go, so it ends instead of waiting forever;
  // the tasks of jobs and events end before the lists they write to go.
  void TearDown() override {
    {
      // The inner scope gives mu_ back before JoinJobs. A held job needs the mutex to leave its
      // wait, so joining with it locked would never end.
      std::lock_guard lock(mu_);
      tornDown_ = true;
      cv_.notify_all();
    }
    site_.runner().JoinJobs();
  }

  // Stands in for the container. It is called once per attempt, on the job's own task, and a job
  // without an entry in acts_ succeeds.
  RunOutcome run(const base::Context& ctx, const store::Job& j) {
    Act act = Act::kOK;
    {
      std::unique_lock lock(mu_);
      if (auto it = acts_.find(j.Name); it != acts_.end()) act = it->second;
      // One entry per attempt, so a job that is retried twice appears three times.
      started_.push_back(j.Name);
      ++running_;
      // The highest number of runs that were under way together. The resource group test uses it
      // to show that two jobs never overlapped, even between its own looks.
      most_ = std::max(most_, running_);
      // The wait gives up mu_ while it sleeps, so other runs and the test can go on. It wakes
      // every 10 ms because the end of a context does not notify cv_.
      if (act == Act::kHold) {
        // Until the test lets the job go or its context ends.
        while (!released_.count(j.Name) && !ctx.Done() && !tornDown_) cv_.wait_for(lock, 10ms);
      }
      --running_;
    }
    RunOutcome out;
    // The failing act puts this same text in its error, so a test can check that it reaches the
    // log only as [MASKED].
    out.Mask = {"hush-hush-secret"};
    // A held job that was released ends well. One whose context ended returns the context's error,
    // which is how an interruption or a time limit gets out of the run.
    if (act == Act::kHold && ctx.Done()) out.Err = Fail(ctx.Err().error());
    if (act == Act::kFail) out.Err = Fail(Error("exit status 1 near hush-hush-secret"));
    // The prefix makes this a fault of the runner instead of the script: classifyFailure, tested
    // at the end, sorts on it.
    if (act == Act::kRunnerFault) out.Err = Fail(Error("runner_system_failure: docker gone"));
    return out;
  }

  // Must come before the job starts, since run reads its act once. The lock allows a call while
  // tasks of other jobs are running.
  void hold(const std::string& name) {
    std::lock_guard lock(mu_);
    acts_[name] = Act::kHold;
  }

  // A name stays released, so this may be called before the job has started and the job then
  // passes straight through its hold.
  void release(const std::string& name) {
    std::lock_guard lock(mu_);
    released_.insert(name);
    cv_.notify_all();
  }

  // Leaves Position unset, because open numbers the jobs by their place in the list.
  store::NewJob job(const std::string& name, const std::string& stage) {
    store::NewJob j;
    j.Name = name;
    j.Stage = stage;
    j.Image = "busybox";
    j.Script = "true";
    return j;
  }

  // The jobs take their positions from their order here.
  std::int64_t open(std::vector<store::NewJob> jobs, const std::string& sha = "c1") {
    for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].Position = static_cast<int>(i);
    auto p = store::OpenPipeline(site_.st(), Ctx(),
                                 {site_.repo().ID, sha, "refs/heads/main", "push", 0, ""}, "ann",
                                 "first commit", jobs);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? p->ID : 0;
  }

  // Reads the rows afresh at every call, so a map taken earlier does not follow later changes.
  // Names are the keys, so a test needs a different name for each job of a pipeline.
  std::map<std::string, store::Job> jobs(std::int64_t pipeline) {
    std::map<std::string, store::Job> out;
    auto list = store::JobsByPipeline(site_.st(), Ctx(), pipeline);
    EXPECT_TRUE(list) << list.error().Text();
    if (list)
      for (auto& j : *list) out[j.Name] = j;
    return out;
  }
  PipelineStatus status(std::int64_t pipeline) {
    return store::PipelineByID(site_.st(), Ctx(), site_.repo().ID, pipeline)->Status;
  }

  // Passes until a pass finds no job running and starts none (queued jobs behind a manual one
  // stay queued), or the deadline passes; jobs end on their own tasks.
  void drive(std::chrono::seconds limit = 20s) {
    // Measured on the real clock: the jobs run on real threads, and the fake clock stands still
    // unless a test moves it.
    auto until = std::chrono::steady_clock::now() + limit;
    int quiet = 0;
    while (std::chrono::steady_clock::now() < until) {
      site_.runner().Tick(Ctx());
      auto running = store::CountRunningJobs(site_.st(), Ctx());
      ASSERT_TRUE(running);
      // One quiet look is not enough. A job may end between the Tick and the count, and its
      // successor only starts in the next pass. Both the stored rows and the runner's own tasks
      // must be at rest twice in a row.
      quiet = *running == 0 && site_.runner().Active() == 0 ? quiet + 1 : 0;
      if (quiet == 2) return;
      std::this_thread::sleep_for(20ms);
    }
    // FAIL leaves only this function. The calling test goes on and its own checks then run as
    // well.
    FAIL() << "jobs still running";
  }

  // Ticks until the condition holds.
  template <class F>
  bool until(F cond, std::chrono::seconds limit = 20s) {
    // The condition is tested before each Tick, so no further pass is made once it holds. The last
    // look after the deadline catches a change made during the final sleep.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      site_.runner().Tick(Ctx());
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }

  // The events raised so far; their tasks are joined first, so each one has arrived.
  std::vector<Event> events() {
    // Joined before mu_ is taken, because the tasks need that mutex to deliver their events.
    site_.runner().JoinJobs();
    std::lock_guard lock(mu_);
    return events_;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Site site_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Act> acts_;  // Set before the jobs start, or through hold.
  std::set<std::string> released_;
  bool tornDown_ = false;  // Guarded by mu_.
  std::vector<std::string> started_;
  int running_ = 0, most_ = 0;
  std::vector<Event> events_;
};

// The table follows each job through the gate. lint may fail, so the test stage still opens. unit
// may not, so deploy is skipped. quick looks only at build, and orphan names a job that does not
// exist.
TEST_F(Sched, GateAcrossStagesAndNeeds) {
  auto lint = job("lint", "build");
  lint.AllowFailure = true;
  auto quick = job("quick", "test");
  quick.Needs = {"build"};
  quick.NeedsSet = true;
  auto orphan = job("orphan", "deploy");
  orphan.Needs = {"ghost"};
  orphan.NeedsSet = true;
  // Written without the lock, which is fine only because no Tick has been made and so no task
  // reads the map yet.
  acts_ = {{"lint", Act::kFail}, {"unit", Act::kFail}};
  auto id = open(
      {job("build", "build"), lint, job("unit", "test"), quick, job("deploy", "deploy"), orphan});
  // With four slots the order of the jobs is decided by stages and needs, not by a shortage of
  // places.
  site_.runner().makeSlots(4);
  drive();

  auto js = jobs(id);
  struct Case {
    std::string name;
    JobStatus want;
    JobReason reason;
    std::string log;
  };
  const Case kCases[] = {
      {"build", JobStatus::kSuccess, JobReason::kNone, ""},
      {"lint", JobStatus::kFailed, JobReason::kScriptFailure, "exit status 1 near [MASKED]"},
      {"unit", JobStatus::kFailed, JobReason::kScriptFailure, "exit status 1"},
      {"quick", JobStatus::kSuccess, JobReason::kNone, ""},
      {"deploy", JobStatus::kSkipped, JobReason::kNone, "skipped because an earlier job failed"},
      {"orphan", JobStatus::kFailed, JobReason::kNone,
       "a required job is not part of this pipeline"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(js[c.name].Status, c.want) << c.name;
    EXPECT_EQ(js[c.name].Reason, c.reason) << c.name;
    EXPECT_THAT(js[c.name].Log, HasSubstr(c.log)) << c.name;
    // Checked for every job, also those whose expected text says nothing about masking.
    EXPECT_THAT(js[c.name].Log, ::testing::Not(HasSubstr("hush-hush-secret"))) << c.name;
  }
  EXPECT_EQ(status(id), PipelineStatus::kFailed);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u) << "one event for the one change of status";
  EXPECT_EQ(evs[0].Type, "pipeline_failure");
  EXPECT_EQ(evs[0].Project, "ann/site");
  EXPECT_EQ(evs[0].Branch, "main");
  EXPECT_EQ(evs[0].Commit, "c1");
  EXPECT_EQ(evs[0].Summary, "pipeline #" + std::to_string(id) + " voor ann/site is mislukt");
  EXPECT_EQ(evs[0].URL, "https://git.test/ann/site/-/pipelines/" + std::to_string(id));
  EXPECT_EQ(evs[0].PipelineID, std::to_string(id));
}

// Replaces the fixture's receiver with one that blocks. If delivery took up the only slot, the
// second pipeline could not finish until the release, and the wait for its success would time out.
TEST_F(Sched, APipelineEventHoldsNoSlotWhileItIsDelivered) {
  auto& r = site_.runner();
  // Receivers that take their time: the event's delivery lasts until the test lets it go.
  std::atomic<int> delivering{0};
  r.OnEvent = [this, &delivering](std::int64_t, const Event& ev) {
    // Counted before the lock and the wait, so the test can see that a delivery has begun while it
    // is still blocked.
    ++delivering;
    std::unique_lock lock(mu_);
    while (!released_.count("delivery") && !tornDown_) cv_.wait_for(lock, 10ms);
    // Added only after the wait, so an empty list means that no delivery has finished yet.
    events_.push_back(ev);
  };
  const std::int64_t first = open({job("first", "test")}, "c1");
  r.makeSlots(1);
  ASSERT_TRUE(until([&] { return delivering.load() == 1; }));
  EXPECT_EQ(status(first), PipelineStatus::kSuccess);

  // The one slot is free: the next job starts and ends while that delivery goes on.
  const std::int64_t second = open({job("second", "test")}, "c2");
  EXPECT_TRUE(until([&] { return jobs(second)["second"].Status == JobStatus::kSuccess; }))
      << "the job waited for the event of the pipeline before it";
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(events_.empty()) << "the first delivery is still under way";
  }
  // Names of jobs and this word share one set. Both pipelines' deliveries wait for it, so a single
  // release lets both go.
  release("delivery");
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  // Compared as a set, because the two deliveries run side by side and may finish in either order.
  std::set<std::string> ids{evs[0].PipelineID, evs[1].PipelineID};
  EXPECT_EQ(ids, (std::set<std::string>{std::to_string(first), std::to_string(second)}));
}

TEST_F(Sched, AManualJobBlocksUntilPlayed) {
  auto gate = job("approve", "review");
  gate.When = "manual";
  auto id = open({job("build", "build"), gate, job("ship", "ship")});
  site_.runner().makeSlots(2);
  // Ends although ship is still queued: nothing runs and nothing can start, which is all that
  // drive asks for.
  drive();
  auto js = jobs(id);
  EXPECT_EQ(js["build"].Status, JobStatus::kSuccess);
  EXPECT_EQ(js["approve"].Status, JobStatus::kManual) << "a ready manual job waits to be played";
  EXPECT_EQ(js["ship"].Status, JobStatus::kQueued);
  EXPECT_EQ(status(id), PipelineStatus::kManual);
  EXPECT_TRUE(events().empty()) << "a manual pipeline raises no event";

  // Playing the job amounts to queueing it. The next passes then treat it like any other job, and
  // ship follows once it has succeeded.
  ASSERT_TRUE(*store::QueueJob(site_.st(), Ctx(), js["approve"].ID));
  drive();
  js = jobs(id);
  EXPECT_EQ(js["approve"].Status, JobStatus::kSuccess);
  EXPECT_EQ(js["ship"].Status, JobStatus::kSuccess);
  EXPECT_EQ(status(id), PipelineStatus::kSuccess);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, "pipeline_success");
  EXPECT_THAT(evs[0].Summary, ::testing::EndsWith("geslaagd"));
}

TEST_F(Sched, RetriesWhereRetrySays) {
  auto flaky = job("flaky", "test");
  // Attempt counts from 0, so with a maximum of 2 the runs are attempts 0, 1 and 2, and the row
  // ends at 2.
  flaky.RetryMax = 2;
  auto picky = job("picky", "test");
  picky.RetryMax = 2;
  // The same maximum as flaky but limited to runner faults. Its script failure is therefore final
  // at attempt 0, while infra below fails for the listed reason and does get its retry.
  picky.RetryWhen = {"runner_system_failure"};
  auto infra = job("infra", "test");
  infra.RetryMax = 1;
  infra.RetryWhen = {"runner_system_failure"};
  acts_ = {{"flaky", Act::kFail}, {"picky", Act::kFail}, {"infra", Act::kRunnerFault}};
  auto id = open({flaky, picky, infra});
  site_.runner().makeSlots(3);
  drive();

  auto js = jobs(id);
  EXPECT_EQ(js["flaky"].Status, JobStatus::kFailed);
  EXPECT_EQ(js["flaky"].Attempt, 2) << "RetryMax 2 runs a job three times";
  EXPECT_EQ(js["picky"].Attempt, 0) << "a script failure is not among its retry reasons";
  EXPECT_EQ(js["infra"].Attempt, 1);
  EXPECT_EQ(js["infra"].Reason, JobReason::kRunnerSystemFailure);
  EXPECT_EQ(std::count(started_.begin(), started_.end(), "flaky"), 3);

  std::vector<std::string> lines;
  // Only these two kinds of lines are compared, so other text in the log does not matter. For each
  // retry the announcement comes before the text of the attempt that failed, and the third failure
  // has no announcement because no attempts are left.
  for (const auto& l : site_.LogTexts(js["flaky"].ID))
    if (l.find("retrying") != std::string::npos || l.find("exit status") != std::string::npos)
      lines.push_back(l);
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "retrying (1/2) after script_failure", "exit status 1 near [MASKED]",
                         "retrying (2/2) after script_failure", "exit status 1 near [MASKED]",
                         "exit status 1 near [MASKED]"))
      << "every attempt's text stays";
  EXPECT_EQ(events().size(), 1u) << "retries raise no event; the end raises one";
}

// Both jobs are ready at once and there are four slots, so the shared resource group is the only
// thing that can keep the second one back.
TEST_F(Sched, OneJobOfAResourceGroupAtATime) {
  auto a = job("deploy-a", "deploy");
  a.ResourceGroup = "prod";
  auto b = job("deploy-b", "deploy");
  b.ResourceGroup = "prod";
  acts_ = {{"deploy-a", Act::kHold}, {"deploy-b", Act::kHold}};
  auto id = open({a, b});
  site_.runner().makeSlots(4);
  ASSERT_TRUE(until([&] { return site_.runner().Active() == 1; }));
  // Further passes while the first job is held give the scheduler every chance to start the second
  // one by mistake.
  for (int i = 0; i < 5; ++i) site_.runner().Tick(Ctx());
  auto js = jobs(id);
  EXPECT_EQ(js["deploy-a"].Status, JobStatus::kRunning);
  EXPECT_EQ(js["deploy-b"].Status, JobStatus::kQueued) << "the group is busy";
  release("deploy-a");
  // Released before it has started, so deploy-b runs through as soon as the group is free.
  release("deploy-b");
  drive();
  // Taken over the whole test: the two runs did not overlap at the handover either.
  EXPECT_EQ(most_, 1);
  EXPECT_EQ(status(id), PipelineStatus::kSuccess);
}

TEST_F(Sched, SlotsBoundTheLocalJobs) {
  struct Case {
    std::string name;
    int concurrency;
    int jobs;
    int want;
  };
  // The limit is kept between 1 and 64: 0 counts as 1 and 100 as 64. The last two cases have 70
  // jobs, so that six must be left over when all slots are taken.
  const Case kCases[] = {
      {"a limit of 0 means one", 0, 3, 1},
      {"limit 1", 1, 3, 1},
      {"limit 64", 64, 70, 64},
      {"above 64 the slots' own bound", 100, 70, 64},
  };
  for (const auto& c : kCases) {
    // Each case has a server of its own, so neither jobs nor slots carry over from the case
    // before.
    Site site;
    Runner& r = site.runner();
    std::atomic<int> live{0}, most{0};
    std::atomic<bool> go{false};
    r.Run = [&](const base::Context& ctx, const store::Pipeline&, const store::Job&) {
      int now = ++live;
      // Raises most to this run's count without a lock. When another thread gets in between, the
      // failed exchange loads the newer value into m, and the loop stops as soon as that is at
      // least as high.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      while (!go.load() && !ctx.Done()) std::this_thread::sleep_for(5ms);
      --live;
      return RunOutcome{};
    };
    std::vector<store::NewJob> list;
    for (int i = 0; i < c.jobs; ++i) {
      store::NewJob j;
      j.Name = "j" + std::to_string(i);
      j.Stage = "test";
      j.Position = i;
      list.push_back(j);
    }
    auto p = store::OpenPipeline(site.st(), Ctx(), {site.repo().ID, "c", "refs/heads/main"}, "ann",
                                 "t", list);
    ASSERT_TRUE(p);
    r.makeSlots(c.concurrency);
    r.Tick(Ctx());
    // A second pass with all slots taken must neither start another job nor mark one as running.
    r.Tick(Ctx());
    EXPECT_EQ(r.Active(), c.want) << c.name;
    auto running = store::CountRunningJobs(site.st(), Ctx());
    EXPECT_EQ(*running, c.want) << c.name << ": no job is marked running without a slot";
    // Lets the waiting runs and all later ones through. The jobs left in the queue start in the
    // passes below as slots come free.
    go = true;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end &&
           store::RefreshPipelineStatus(site.st(), Ctx(), p->ID)->Status !=
               PipelineStatus::kSuccess) {
      r.Tick(Ctx());
      std::this_thread::sleep_for(20ms);
    }
    // The peak covers the refilling of the slots too, not just the moment when Active was read.
    EXPECT_LE(most.load(), c.want) << c.name;
    EXPECT_EQ(store::RefreshPipelineStatus(site.st(), Ctx(), p->ID)->Status,
              PipelineStatus::kSuccess)
        << c.name;
  }
}

// The two obstacles are tried one after the other. The storage is emptied only after the pause is
// lifted, so each check that build is still queued has a single cause.
TEST_F(Sched, APausedRunnerOrAnEmptyStorageStartsNothing) {
  auto id = open({job("build", "build")});
  auto& r = site_.runner();
  r.makeSlots(2);
  r.Jobs = std::make_shared<runnercfg::Tracker>();
  runnercfg::Settings s;
  s.Concurrency = 2;
  s.Paused = true;
  r.Configure(s, std::nullopt);
  EXPECT_TRUE(r.Paused());
  r.Tick(Ctx());
  EXPECT_EQ(jobs(id)["build"].Status, JobStatus::kQueued);

  s.Paused = false;
  r.Configure(s, std::nullopt);
  // The real path is put back further down, after which the same job starts without being queued
  // again.
  std::string kept = r.storage();
  r.SetStorage("");
  r.Tick(Ctx());
  EXPECT_EQ(jobs(id)["build"].Status, JobStatus::kQueued);

  r.SetStorage(kept);
  drive();
  EXPECT_EQ(jobs(id)["build"].Status, JobStatus::kSuccess);
  auto recent = r.Jobs->Recent();
  // One entry in all: the passes that started nothing left no trace in the tracker.
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].Status, "success");
  EXPECT_EQ(recent[0].Project, "ann/site");
  EXPECT_THAT(recent[0].URL, HasSubstr("/ann/site/-/pipelines/" + std::to_string(id) + "/jobs/"));
}

// Hold keeps back the starting of jobs only. The gate still judges them, so orphan fails for its
// unknown need while build, which is ready, stays queued.
TEST_F(Sched, AHeldPipelineStartsNothingButIsStillSettled) {
  auto orphan = job("orphan", "test");
  orphan.Needs = {"ghost"};
  orphan.NeedsSet = true;
  auto id = open({job("build", "build"), orphan});
  auto& r = site_.runner();
  r.makeSlots(2);
  bool hold = true;
  // hold is captured by reference, so changing the variable below takes effect at the next pass
  // without setting the hook again.
  r.Hold = [&](const store::Pipeline& p) { return hold && p.ID == id; };
  for (int i = 0; i < 3; ++i) r.Tick(Ctx());
  auto js = jobs(id);
  EXPECT_EQ(js["build"].Status, JobStatus::kQueued);
  EXPECT_EQ(js["orphan"].Status, JobStatus::kFailed) << "the gate's failures are written";
  EXPECT_EQ(status(id), PipelineStatus::kQueued) << "none of its jobs has started";
  hold = false;
  drive();
  EXPECT_EQ(jobs(id)["build"].Status, JobStatus::kSuccess);
}

// The gate's failures and skips roll the pipeline up as a job's end does: a pipeline whose only
// job needs one that is not part of it ends "failed", with its event, instead of waiting for
// ever; one whose jobs wait only for people is "manual" from its start and raises nothing.
TEST_F(Sched, ThePipelineFollowsTheGateAndItsManualJobs) {
  auto orphan = job("orphan", "test");
  orphan.Needs = {"ghost"};
  orphan.NeedsSet = true;
  const std::int64_t lost = open({orphan}, "c1");
  auto approve = job("approve", "test");
  approve.When = "manual";
  const std::int64_t waiting = open({approve}, "c2");
  // Read before any Tick, so the status comes from opening the pipeline and not from the
  // scheduler.
  EXPECT_EQ(status(waiting), PipelineStatus::kManual) << "from its start";
  auto& r = site_.runner();
  r.makeSlots(2);
  drive();
  EXPECT_EQ(jobs(lost)["orphan"].Status, JobStatus::kFailed);
  EXPECT_EQ(status(lost), PipelineStatus::kFailed);
  EXPECT_EQ(status(waiting), PipelineStatus::kManual);
  auto evs = events();
  // Two pipelines were opened, but only the failed one has come to an end.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, "pipeline_failure");
  EXPECT_EQ(evs[0].PipelineID, std::to_string(lost));
}

TEST_F(Sched, WhileARestoreWaitsNoJobStarts) {
  auto id = open({job("build", "build")});
  auto& r = site_.runner();
  r.makeSlots(2);
  bool frozen = true;
  // Unlike Hold, this hook is asked without a pipeline, so it stops the starting of jobs as a
  // whole.
  r.Frozen = [&] { return frozen; };
  for (int i = 0; i < 3; ++i) r.Tick(Ctx());
  EXPECT_EQ(jobs(id)["build"].Status, JobStatus::kQueued);
  frozen = false;
  drive();
  EXPECT_EQ(jobs(id)["build"].Status, JobStatus::kSuccess);
}

TEST_F(Sched, InterruptAndTimeLimit) {
  auto slow = job("slow", "test");
  // Shorter than the runner's limit of one hour set below, so the job's own value is the one that
  // must apply.
  slow.Timeout = 90s;
  acts_ = {{"old", Act::kHold}, {"slow", Act::kHold}, {"mine", Act::kHold}};
  auto id = open({job("old", "test"), slow, job("mine", "test")});
  auto& r = site_.runner();
  r.makeSlots(3);
  r.Timeout = 1h;
  // Waits for the three time limits as well as the three jobs. A limit armed after the clock was
  // moved would count from the later time and end too late.
  ASSERT_TRUE(until([&] { return r.Active() == 3 && clock_->Armed() == 3; }));
  auto start = clock_->Now();
  auto js = jobs(id);
  // A person's cancel writes the reason first; a newer pipeline's writes nothing.
  ASSERT_TRUE(*store::CancelJob(site_.st(), Ctx(), js["mine"].ID));
  // The last number belongs to none of these jobs. An unknown ID must be passed over without
  // disturbing the other two.
  r.Interrupt({js["old"].ID, js["mine"].ID, 999999});
  ASSERT_TRUE(until([&] { return r.Active() == 1; }));
  EXPECT_EQ(clock_->Armed(), 1u) << "an ended job's limit is released";

  // The limit is 90 seconds from start: after 89 the job still runs, and the one second added
  // below reaches the limit exactly.
  clock_->Advance(89s);
  r.Tick(Ctx());
  EXPECT_EQ(jobs(id)["slow"].Status, JobStatus::kRunning) << "a second before its limit";
  clock_->Advance(1s);
  drive();
  js = jobs(id);
  EXPECT_EQ(js["old"].Status, JobStatus::kCanceled);
  EXPECT_EQ(js["old"].Reason, JobReason::kCanceledByNewerPipeline);
  EXPECT_THAT(
      js["old"].Log,
      HasSubstr(stampAt(start, "canceled because a newer pipeline started for the same ref")));
  EXPECT_EQ(js["mine"].Status, JobStatus::kCanceled);
  EXPECT_EQ(js["mine"].Reason, JobReason::kCanceledByUser);
  // The cancel ended the job first, so the run's finish is refused; the run that the cancel
  // reached still closes the log, once.
  const std::string line = stampAt(start, "canceled by a user");
  EXPECT_THAT(js["mine"].Log, ::testing::EndsWith(line));
  // The first and the last place of the line are the same, so it occurs exactly once.
  EXPECT_EQ(js["mine"].Log.find(line), js["mine"].Log.rfind(line)) << js["mine"].Log;
  EXPECT_THAT(js["old"].Log, ::testing::Not(HasSubstr("canceled by a user")));
  EXPECT_EQ(js["slow"].Status, JobStatus::kFailed);
  EXPECT_EQ(js["slow"].Reason, JobReason::kJobExecutionTimeout);
  EXPECT_THAT(js["slow"].Log,
              HasSubstr(stampAt(start + 90s,
                                "Job timed out after 1m30s (limit: timeout in wend-ci-cd.yml)")))
      << "the line carries the runner's time";
}

// A job's task counts as writing from its start until its end is in the log: a person's cancel
// makes the status final first, and the log is whole only once the task no longer writes.
TEST_F(Sched, AJobIsWritingUntilItsEndIsInTheLog) {
  // With one slot and this job held, other cannot start, so the test has a running and a queued
  // job to compare.
  acts_ = {{"mine", Act::kHold}};
  auto id = open({job("mine", "test"), job("other", "test")});
  auto& r = site_.runner();
  r.makeSlots(1);
  ASSERT_TRUE(until([&] { return r.Active() == 1; }));
  const std::int64_t mine = jobs(id)["mine"].ID, other = jobs(id)["other"].ID;
  EXPECT_TRUE(r.Writing(mine));
  EXPECT_FALSE(r.Writing(other)) << "still queued";
  ASSERT_TRUE(*store::CancelJob(site_.st(), Ctx(), mine));
  EXPECT_TRUE(r.Writing(mine)) << "canceled, but its task has not closed the log";
  // Ends the context of the held run. Its task can now write the closing line, and only after that
  // does Writing turn false.
  r.Interrupt({mine});
  ASSERT_TRUE(until([&] { return !r.Writing(mine); }));
  EXPECT_THAT(jobs(id)["mine"].Log, ::testing::EndsWith("\tcanceled by a user\n"))
      << "the end is written before the task lets go";
  // The slot that mine gave up goes to the job that was waiting for it.
  drive();
  EXPECT_EQ(jobs(id)["other"].Status, JobStatus::kSuccess);
  EXPECT_FALSE(r.Writing(other));
}

TEST_F(Sched, TheTimeLimitIsTheJobsTheServersOrTheRunnersCap) {
  struct Case {
    std::string name;
    std::chrono::seconds job, server;
    int capMin;                 // The runner settings' job-time cap; 0: none.
    std::chrono::seconds want;  // 0: no limit.
    std::string line;
  };
  // The job's own limit comes before the server's, and the runner's cap applies when it is lower
  // than that or when there is no other. So 2h with a cap of 10 minutes gives 10m, while 5min with
  // a cap of 60 stays 5m. The closing line names the limit that won.
  const Case kCases[] = {
      {"the job's own", 90s, 1h, 0, 90s,
       "Job timed out after 1m30s (limit: timeout in wend-ci-cd.yml)"},
      {"the server's default", 0s, 30min, 0, 30min,
       "Job timed out after 30m (limit: server default (ci.timeout_seconds))"},
      {"a cap below the job's", 2h, 1h, 10, 10min,
       "Job timed out after 10m (limit: runner maximum job duration)"},
      {"a cap above the job's", 5min, 0s, 60, 5min,
       "Job timed out after 5m (limit: timeout in wend-ci-cd.yml)"},
      {"a cap alone", 0s, 0s, 20, 20min,
       "Job timed out after 20m (limit: runner maximum job duration)"},
      {"no limit at all", 0s, 0s, 0, 0s, ""},
  };
  auto& r = site_.runner();
  r.makeSlots(4);
  r.Jobs = std::make_shared<runnercfg::Tracker>();
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string name = "job" + std::to_string(++n);
    runnercfg::Settings s;
    s.Concurrency = 4;
    s.JobTimeoutMin = c.capMin;
    r.Configure(s, std::nullopt);
    r.Timeout = c.server;
    auto j = job(name, "test");
    j.Timeout = c.job;
    // Done before the pipeline is opened, so the run cannot start with the default act and end at
    // once.
    hold(name);
    auto id = open({j}, "sha-" + name);
    // A job without a limit must arm no timer at all, so the number awaited is 0 in that case.
    std::size_t armed = c.want > 0s ? 1 : 0;
    ASSERT_TRUE(until([&] { return r.Active() == 1; }));
    // No passes are made here. The job's task has to reach the tracker and arm its limit before
    // the clock moves, or the times checked below would be off.
    ASSERT_TRUE(wendrix::testing::WaitFor(
        [&] { return !r.Jobs->Active().empty() && clock_->Armed() == armed; }));
    // The clock is shared by all cases and only moves forward, so each case measures from its own
    // starting point.
    auto start = clock_->Now();

    if (c.want == 0s) {
      clock_->Advance(1000h);
      r.Tick(Ctx());
      EXPECT_EQ(jobs(id)[name].Status, JobStatus::kRunning) << "nothing ends it";
      release(name);
      drive();
      EXPECT_EQ(jobs(id)[name].Status, JobStatus::kSuccess);
      continue;
    }
    // Goes to one second before the limit, then over it. For the 10 minute cap that is 9m59s and
    // 10m.
    clock_->Advance(c.want - 1s);
    r.Tick(Ctx());
    EXPECT_EQ(jobs(id)[name].Status, JobStatus::kRunning) << "a second before its limit";
    clock_->Advance(1s);
    drive();
    auto done = jobs(id)[name];
    EXPECT_EQ(done.Status, JobStatus::kFailed);
    EXPECT_EQ(done.Reason, JobReason::kJobExecutionTimeout);
    EXPECT_THAT(done.Log, HasSubstr(stampAt(start + c.want, c.line)));
    // The tracker's stamps are the runner's clock too.
    auto recent = r.Jobs->Recent();
    ASSERT_FALSE(recent.empty());
    // The first entry is the job that has just ended, so the tracker lists the latest one first.
    EXPECT_EQ(recent[0].ID, done.ID);
    EXPECT_EQ(recent[0].Status, "failed");
    // Compared in whole seconds, so that a difference in the fractions of the stamps does not
    // matter.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(recent[0].Started),
              std::chrono::floor<std::chrono::seconds>(start));
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(recent[0].Finished),
              std::chrono::floor<std::chrono::seconds>(start + c.want));
  }
}

// Ending the loop's context stops the plain job at once but leaves the protected one running.
// WaitProtected holds the shutdown until that one is done.
TEST_F(Sched, ShutdownLeavesJobsForTheSweepAndWaitsForProtectedOnes) {
  auto keep = job("keep", "test");
  keep.DoNotInterrupt = true;
  acts_ = {{"plain", Act::kHold}, {"keep", Act::kHold}};
  auto id = open({job("plain", "test"), keep});
  auto& r = site_.runner();
  auto [loopCtx, stop] = base::WithCancel(Ctx());
  r.makeSlots(2);
  // A loop of its own instead of until, because until ticks with Ctx(). The jobs must be started
  // with loopCtx for stop to reach them.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (r.Active() < 2 && std::chrono::steady_clock::now() < end) {
    r.Tick(loopCtx);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(r.Active(), 2);
  EXPECT_EQ(r.ProtectedRunning(), 1);
  stop();
  // The plain job's run ends with the loop's context; its row stays for the next start.
  ASSERT_TRUE(until([&] { return r.Active() == 1; }));
  EXPECT_EQ(jobs(id)["plain"].Status, JobStatus::kRunning);

  // The wait looks again once a second on the runner's clock.
  std::vector<std::int64_t> reports;
  // Atomic because the waiting thread sets it while the test reads it. reports needs no guard, as
  // it is read only after the join.
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    r.WaitProtected([&](std::int64_t n) { reports.push_back(n); });
    waited = true;
  });
  // The sleeper shows that the wait has made its first look and found the protected job. Releasing
  // the job earlier could leave reports empty.
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return clock_->Sleepers() == 1; }));
  EXPECT_FALSE(waited) << "a protected job runs";
  release("keep");
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return r.ProtectedRunning() == 0; }));
  EXPECT_FALSE(waited) << "the next look is a second later";
  // Wakes the waiting thread for its second look, which finds no protected job and ends the wait.
  clock_->Advance(1s);
  waiter.join();
  EXPECT_TRUE(waited);
  // One report of one job, from the first look. The second look found none and reported nothing.
  EXPECT_EQ(reports, std::vector<std::int64_t>{1});
  EXPECT_EQ(r.ProtectedRunning(), 0);
  ASSERT_TRUE(until([&] { return r.Active() == 0; }));
  auto js = jobs(id);
  EXPECT_EQ(js["keep"].Status, JobStatus::kSuccess) << "a protected job ends normally";
  // Still marked as running, so its pipeline has not ended, which is why no event is expected
  // either.
  EXPECT_EQ(js["plain"].Status, JobStatus::kRunning);
  EXPECT_TRUE(events().empty()) << "nothing is announced during the drain";
}

// The real Loop runs here on its own thread with one slot, and the test makes no Tick itself. If
// the end of build gave no wake, unit would not start before the wait below runs out.
TEST_F(Sched, WakesStartTheNextPassWithoutWaitingForTheTick) {
  auto& r = site_.runner();
  // No tick falls within the test: only wakes start passes.
  r.TickEvery = std::chrono::hours(1);
  auto [loopCtx, stop] = base::WithCancel(Ctx());
  std::thread loop([&r, c = loopCtx] { r.Loop(c, 1); });
  // The first stage's job starts on the new pipeline's wake, the second stage's on the wake
  // that the first one's end gives.
  auto id = open({job("build", "build"), job("unit", "test")});
  r.Wake();
  const bool done = wendrix::testing::WaitFor(
      [&] { return status(id) == PipelineStatus::kSuccess; }, std::chrono::seconds(30));
  // The loop is stopped and both kinds of threads are joined before the assertion. ASSERT returns
  // from the test, and destroying a thread that has not been joined ends the whole program.
  stop();
  loop.join();
  r.JoinJobs();
  ASSERT_TRUE(done) << "status " << static_cast<int>(status(id));
  std::lock_guard lock(mu_);
  // The order matters as well as the names: unit belongs to the later stage and may start only
  // after build has ended.
  EXPECT_EQ(started_, (std::vector<std::string>{"build", "unit"}));
}

// A retry needs an attempt left and a reason that qualifies. An empty list of reasons accepts a
// script failure, but the absence of a reason is refused even with attempts left.
TEST(RunnerEnd, ShouldRetry) {
  struct Case {
    std::string name;
    int max, attempt;
    std::vector<std::string> when;
    JobReason reason;
    bool want;
  };
  // With a maximum of 2, attempt 1 may be followed by one more and attempt 2 may not. A time-out
  // is matched by the listed name "stuck_or_timeout_failure", which differs from the reason's own
  // name.
  const Case kCases[] = {
      {"no retries", 0, 0, {}, JobReason::kScriptFailure, false},
      {"attempts used up", 2, 2, {}, JobReason::kScriptFailure, false},
      {"any reason", 2, 1, {}, JobReason::kScriptFailure, true},
      {"no reason", 2, 0, {}, JobReason::kNone, false},
      {"always", 1, 0, {"always"}, JobReason::kRunnerSystemFailure, true},
      {"time-out as stuck",
       1,
       0,
       {"stuck_or_timeout_failure"},
       JobReason::kJobExecutionTimeout,
       true},
      {"reason not listed", 2, 0, {"script_failure"}, JobReason::kRunnerSystemFailure, false},
      {"reason listed", 2, 0, {"script_failure"}, JobReason::kScriptFailure, true},
  };
  for (const auto& c : kCases) {
    store::Job j;
    j.RetryMax = c.max;
    j.Attempt = c.attempt;
    j.RetryWhen = c.when;
    EXPECT_EQ(shouldRetry(c.reason, j), c.want) << c.name;
  }
}

TEST(RunnerEnd, ClassifyFailureAndLimits) {
  // The kind of failure is found from the error's text, as with the missing image below. A passed
  // deadline is recognised even when wrapped in another error, and the plain exit status counts as
  // the script's failure.
  EXPECT_EQ(classifyFailure(Error("runner_system_failure: work dir")),
            JobReason::kRunnerSystemFailure);
  EXPECT_EQ(classifyFailure(Error("image x is not available")), JobReason::kRunnerSystemFailure);
  EXPECT_EQ(classifyFailure(Errorf("run: %w", base::ErrDeadlineExceeded)),
            JobReason::kJobExecutionTimeout);
  EXPECT_EQ(classifyFailure(Error("exit status 2")), JobReason::kScriptFailure);

  // Parts that are zero are left out, except that zero itself gives "0s". So 3630 seconds are
  // 1h30s without minutes, and 11100 are 3 hours (10800) plus 5 minutes (300).
  const std::pair<int, std::string> kLimits[] = {{0, "0s"},    {45, "45s"},     {90, "1m30s"},
                                                 {3600, "1h"}, {3630, "1h30s"}, {11100, "3h5m"}};
  for (const auto& [secs, want] : kLimits) EXPECT_EQ(FormatLimit(std::chrono::seconds(secs)), want);
  // The second argument says where the limit came from and picks the text between the brackets.
  EXPECT_EQ(TimedOutLine(1h, "runner"),
            "Job timed out after 1h (limit: runner maximum job duration)");
  EXPECT_EQ(TimedOutLine(30min, "server"),
            "Job timed out after 30m (limit: server default (ci.timeout_seconds))");
}

}  // namespace
}  // namespace wendrix::runner::testing
