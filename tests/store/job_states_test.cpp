// The job state machine and the pipeline roll-up: guarded transitions (and races on them), the
// log cap, the roll-up's flag order and its manual-blocked chains, finish times and the one
// report of a change, cancelling for a newer pipeline, and the queries on running jobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "cifixture.h"
#include "store/ci/pipeline_retry.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Drives the store's job and pipeline functions through the fixture's store, then reads the rows
// back to see what was written. Most tests open a pipeline, force its jobs into a state with
// setJob, call one store function and compare both its result and the columns left behind. A
// guarded call has three outcomes that the tests keep apart: an error, false when the job was in
// the wrong state, and true when it moved. The race tests release several threads on one job and
// check which call won. The last test needs no store, as it covers only methods on Job and the
// text parsers.
class JobStates : public testing::CIStoreTest {
 protected:
  // Runs fn on n threads that start together.
  template <class F>
  static void together(int n, F fn) {
    // Threads spin on this flag until all of them exist. Without it the first could finish its
    // call before the last was created, and the race under test would seldom happen.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        fn(i);
      });
    go = true;
    // Joining before the return lets fn write to the caller's locals by reference: the callers
    // read those results only after this point, so plain variables are enough where one thread
    // writes each.
    for (auto& t : threads) t.join();
  }
  // Records a failed roll-up as a test failure but returns an empty Rollup, so the caller's
  // remaining checks still run and no error value is dereferenced.
  Rollup rollUp(std::int64_t p) {
    auto r = RefreshPipelineStatus(s(), Ctx(), p);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Rollup{};
  }
};

// Each row opens its own pipeline, forces the job states and rolls up once. The rows pin the
// precedence: unfinished work that can still move gives running, then failed, canceled and manual
// are told apart, and success is what remains.
TEST_F(JobStates, RollUp) {
  // The status is kept beside the job because a new job cannot be opened in an arbitrary state; it
  // is forced on afterwards by name, so names must be unique within a row.
  struct J {
    NewJob job;
    std::string status;
  };
  struct Case {
    std::string name;
    std::vector<J> jobs;
    PipelineStatus want;
  };
  // The third argument marks a manual job that may fail. It matters for what stands behind the
  // job: a queued job in a later stage waits for a strict manual job, but not for one that may
  // fail.
  auto manual = [](const std::string& name, const std::string& stage, bool allow = false) {
    return when(job(name, stage), "manual", allow);
  };
  // An ordinary job whose failure or cancel must not count against the pipeline.
  auto allowed = [](const std::string& name) { return when(job(name), "", true); };
  // Being blocked passes along needs. In the chain rows gate is manual, A needs gate and B needs
  // A, so neither queued job can start and the result is manual, not running. The backwards row
  // lists B, A, gate, so a single pass in list order would meet B before knowing that A is
  // blocked.
  const Case kCases[] = {
      {"no jobs", {}, PipelineStatus::kSuccess},
      {"success and skipped",
       {{job("a"), "success"}, {job("b"), "skipped"}},
       PipelineStatus::kSuccess},
      {"queued, nothing started",
       {{job("a"), "queued"}, {job("b"), "queued"}},
       PipelineStatus::kRunning},
      {"running", {{job("a"), "running"}, {job("b"), "success"}}, PipelineStatus::kRunning},
      {"failed and running",
       {{job("a"), "failed"}, {job("b"), "running"}},
       PipelineStatus::kRunning},
      {"failed and manual",
       {{job("a"), "failed"}, {manual("b", "test"), "manual"}},
       PipelineStatus::kFailed},
      {"canceled and failed",
       {{job("a"), "canceled"}, {job("b"), "failed"}},
       PipelineStatus::kFailed},
      {"canceled", {{job("a"), "canceled"}, {job("b"), "success"}}, PipelineStatus::kCanceled},
      {"failure allowed",
       {{allowed("a"), "failed"}, {job("b"), "success"}},
       PipelineStatus::kSuccess},
      {"cancel allowed",
       {{allowed("a"), "canceled"}, {job("b"), "success"}},
       PipelineStatus::kSuccess},
      {"only a manual job that may fail",
       {{job("a"), "success"}, {manual("b", "test", true), "manual"}},
       PipelineStatus::kManual},
      {"queued behind a manual job",
       {{manual("gate", "build"), "manual"}, {job("deploy", "deploy"), "queued"}},
       PipelineStatus::kManual},
      {"queued behind a manual job that may fail",
       {{manual("gate", "build", true), "manual"}, {job("deploy", "deploy"), "queued"}},
       PipelineStatus::kRunning},
      {"chain behind a manual job",
       {{manual("gate", "a"), "manual"},
        {needing(job("A", "b"), {"gate"}), "queued"},
        {needing(job("B", "c"), {"A"}), "queued"}},
       PipelineStatus::kManual},
      {"chain listed backwards",
       {{needing(job("B", "x"), {"A"}), "queued"},
        {needing(job("A", "x"), {"gate"}), "queued"},
        {needing(manual("gate", "x"), {}), "manual"}},
       PipelineStatus::kManual},
      {"empty needs do not wait",
       {{manual("gate", "build"), "manual"}, {needing(job("free", "deploy"), {}), "queued"}},
       PipelineStatus::kRunning},
      {"same stage does not wait",
       {{manual("gate", "test"), "manual"}, {job("next", "test"), "queued"}},
       PipelineStatus::kRunning},
      {"running beats manual",
       {{manual("gate", "a"), "manual"}, {job("b", "a"), "running"}},
       PipelineStatus::kRunning},
  };
  int n = 0;
  for (const auto& c : kCases) {
    std::vector<NewJob> jobs;
    for (std::size_t i = 0; i < c.jobs.size(); ++i) {
      jobs.push_back(c.jobs[i].job);
      // Position follows the order in the row, which is what makes the backwards chain really
      // backwards in the store.
      jobs.back().Position = static_cast<int>(i);
    }
    std::int64_t p = pipeline(jobs, "c" + std::to_string(++n));
    // Forces the states only after the opening, so the roll-up below meets the row's final mix of
    // jobs.
    for (const auto& j : c.jobs) setJob(p, j.job.Name, j.status);
    // The opening's own roll-up may have found the status already (manual jobs, no jobs).
    const std::string opened = pipeColumn(p, "status");
    Rollup r = rollUp(p);
    EXPECT_EQ(r.Status, c.want) << c.name;
    EXPECT_EQ(pipeColumn(p, "status"), PipelineStatusText(c.want)) << c.name;
    // Both sides are booleans: finished_at must be set for a finished status and NULL for the
    // others, so a manual or running pipeline with a time fails as surely as a finished one
    // without.
    EXPECT_EQ(pipeColumn(p, "finished_at") != "NULL", PipelineFinished(c.want)) << c.name;
    // Changed is compared with the status read just before the call, not with a fixed value, so it
    // must be false where the stored status was right already.
    EXPECT_EQ(r.Changed, opened != PipelineStatusText(c.want))
        << c.name << ": the change of status is reported";
  }
}

// Checks that repeating a roll-up is harmless: the finish time is written and the change reported
// only by the call that really moves the status.
TEST_F(JobStates, FinishTimeMovesOnlyWithTheStatusAndTheChangeIsReportedOnce) {
  std::int64_t p = pipeline({job("a"), job("b")});
  setJob(p, "a", "success");
  setJob(p, "b", "failed");
  // Puts the stored status out of step with the jobs, whose success and failure add up to failed.
  // That leaves exactly one change for the threads to find.
  exec("UPDATE pipelines SET status = 'running' WHERE id = ?", {p});

  std::atomic<int> changed{0};
  // All sixteen must agree on the status, yet only one may return Changed. A read followed by an
  // unguarded write would let several of them see running and report it.
  together(16, [&](int) {
    auto r = RefreshPipelineStatus(s(), Ctx(), p);
    // A fatal assertion inside the lambda leaves only that thread's call; the other threads and
    // the test go on.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Status, PipelineStatus::kFailed);
    changed += r->Changed;
  });
  EXPECT_EQ(changed, 1) << "one roll-up reports the change";

  // A time far in the past makes any rewrite visible. With the real time, a second write within
  // the same second could look unchanged.
  exec("UPDATE pipelines SET finished_at = '2020-01-01T00:00:00Z' WHERE id = ?", {p});
  EXPECT_FALSE(rollUp(p).Changed);
  EXPECT_EQ(pipeColumn(p, "finished_at"), "2020-01-01T00:00:00Z") << "same status, same time";

  // A retried job reopens it; its next end finishes it again with a new time.
  ASSERT_TRUE(*RetryJob(s(), Ctx(), jobID(p, "b")));
  EXPECT_EQ(pipeColumn(p, "status"), "running");
  EXPECT_EQ(pipeColumn(p, "finished_at"), "NULL");
  // With b now successful as well, both jobs are successes, so the next roll-up gives a different
  // status from the first and has to set a new finish time.
  setJob(p, "b", "success");
  Rollup done = rollUp(p);
  EXPECT_EQ(done.Status, PipelineStatus::kSuccess);
  EXPECT_TRUE(done.Changed);
  // Not the old time and not NULL: together these two checks show that a new time was written,
  // without depending on the clock's value.
  EXPECT_NE(pipeColumn(p, "finished_at"), "2020-01-01T00:00:00Z");
  EXPECT_NE(pipeColumn(p, "finished_at"), "NULL");

  // An unknown pipeline is an error here, unlike an unknown job in AppendJobLog or CancelJobsFrom,
  // which both accept one.
  EXPECT_TRUE(RefreshPipelineStatus(s(), Ctx(), 999).error().Is(ErrNotFound));
}

// Runs five operations from nine starting states, 45 pipelines in all, so a state added to an
// operation's guard by mistake fails just as one left out does.
TEST_F(JobStates, GuardedTransitions) {
  using Op = std::function<Result<bool>(Store&, std::int64_t)>;
  // The wrappers give the operations one signature, so that a single loop can call them; SkipJob's
  // extra log line is fixed here.
  const Op mark = [](Store& st, std::int64_t id) { return MarkJobRunning(st, Ctx(), id); };
  const Op retry = [](Store& st, std::int64_t id) { return RetryJob(st, Ctx(), id); };
  const Op cancel = [](Store& st, std::int64_t id) { return CancelJob(st, Ctx(), id); };
  const Op play = [](Store& st, std::int64_t id) { return QueueJob(st, Ctx(), id); };
  const Op skip = [](Store& st, std::int64_t id) { return SkipJob(st, Ctx(), id, "skipped\n"); };
  struct Case {
    std::string op;
    Op fn;
    std::vector<std::string> from;  // The states it changes; every other one stays.
    std::string to;
  };
  const Case kCases[] = {
      {"MarkJobRunning", mark, {"queued"}, "running"},
      {"RetryJob", retry, {"failed", "canceled"}, "queued"},
      {"CancelJob", cancel, {"created", "pending", "queued", "manual", "running"}, "canceled"},
      {"QueueJob", play, {"manual"}, "queued"},
      {"SkipJob", skip, {"queued", "manual"}, "skipped"},
  };
  // Must list all the job states. One missing here would go untested for all five operations, with
  // nothing to show it.
  const std::string kAll[] = {"created", "pending", "queued",   "manual", "running",
                              "success", "failed",  "canceled", "skipped"};
  int n = 0;
  for (const auto& c : kCases) {
    for (const auto& from : kAll) {
      std::int64_t p = pipeline({job("a")}, "c" + std::to_string(++n));
      std::int64_t id = jobID(p, "a");
      setJob(p, "a", from);
      // A refused transition is a successful result holding false. The assertion below rejects
      // errors first, and only then is the boolean compared.
      auto got = c.fn(s(), id);
      ASSERT_TRUE(got) << c.op << " from " << from << ": " << got.error().Text();
      bool allowed = std::find(c.from.begin(), c.from.end(), from) != c.from.end();
      EXPECT_EQ(*got, allowed) << c.op << " from " << from;
      // A refusal must also leave the row alone, so the stored state is checked and not just the
      // return value.
      EXPECT_EQ(jobStatus(p, "a"), allowed ? c.to : from) << c.op << " from " << from;
    }
  }
}

// Takes one job through run, failure, manual retry, second run, automatic requeue and skip. The
// steps depend on each other: the expected log grows from step to step, and each call needs the
// state the one before it left.
TEST_F(JobStates, TransitionsSetTheirColumns) {
  std::int64_t p = pipeline({job("a"), when(job("m"), "manual")});
  std::int64_t a = jobID(p, "a");
  // Plants a reason and a log from an earlier run, to show that starting a job clears the first
  // and keeps the second.
  exec("UPDATE jobs SET failure_reason = 'script_failure', log = 'first run\n' WHERE id = ?", {a});

  ASSERT_TRUE(*MarkJobRunning(s(), Ctx(), a));
  EXPECT_EQ(jobColumn(a, "failure_reason"), "");
  EXPECT_NE(jobColumn(a, "started_at"), "NULL");
  EXPECT_EQ(pipeColumn(p, "status"), "running");
  // Kept for the second start further down, which must not move it.
  std::string started = pipeColumn(p, "started_at");
  EXPECT_NE(started, "NULL");

  // The expected current state, kRunning, is passed in; the call takes effect only if the job is
  // still in it. The line is appended, with the planted text before it.
  ASSERT_TRUE(*FinishJobReason(s(), Ctx(), a, JobStatus::kRunning, JobStatus::kFailed, "boom\n",
                               JobReason::kScriptFailure));
  EXPECT_EQ(jobColumn(a, "log"), "first run\nboom\n");
  EXPECT_EQ(jobColumn(a, "failure_reason"), "script_failure");
  EXPECT_NE(jobColumn(a, "finished_at"), "NULL");

  // A person's retry keeps the log, so the next run's output follows it.
  ASSERT_TRUE(*RetryJob(s(), Ctx(), a));
  EXPECT_EQ(jobColumn(a, "log"), "first run\nboom\n");
  EXPECT_EQ(jobColumn(a, "failure_reason"), "");
  EXPECT_EQ(jobColumn(a, "finished_at"), "NULL");
  // A person's retry leaves the old start time in place, whereas RequeueJob below clears it.
  EXPECT_NE(jobColumn(a, "started_at"), "NULL");
  ASSERT_TRUE(*MarkJobRunning(s(), Ctx(), a));
  EXPECT_EQ(pipeColumn(p, "started_at"), started) << "the pipeline's start is set once";

  // An automatic retry, from the state it was read in.
  EXPECT_FALSE(*RequeueJob(s(), Ctx(), a, JobStatus::kQueued, 1, "again\n"));
  // With the right state the same call puts the job back in the queue, stores the attempt number
  // it was given and appends its line.
  ASSERT_TRUE(*RequeueJob(s(), Ctx(), a, JobStatus::kRunning, 1, "again\n"));
  EXPECT_EQ(jobColumn(a, "status"), "queued");
  EXPECT_EQ(jobColumn(a, "attempt"), "1");
  EXPECT_EQ(jobColumn(a, "started_at"), "NULL");
  EXPECT_EQ(jobColumn(a, "log"), "first run\nboom\nagain\n");

  // Skipping appends to what earlier attempts wrote.
  ASSERT_TRUE(*SkipJob(s(), Ctx(), a, "skipped: needs failed\n"));
  EXPECT_EQ(jobColumn(a, "log"), "first run\nboom\nagain\nskipped: needs failed\n");
  EXPECT_NE(jobColumn(a, "finished_at"), "NULL");

  std::int64_t m = jobID(p, "m");
  // A manual job has never started, yet it can be canceled, and the cancel records who ended it.
  ASSERT_TRUE(*CancelJob(s(), Ctx(), m));
  EXPECT_EQ(jobColumn(m, "failure_reason"), "canceled_by_user");
  // An end with no reason of its own keeps the user's.
  ASSERT_TRUE(*FinishJob(s(), Ctx(), m, JobStatus::kCanceled, JobStatus::kCanceled, "stopped\n"));
  EXPECT_EQ(jobColumn(m, "failure_reason"), "canceled_by_user");

  ASSERT_TRUE(AppendJobLog(s(), Ctx(), 999, "nobody\n")) << "a missing job is no error";
}

// Claiming a queued job must be atomic, or two runners could start the same job. The losers get
// false, not an error.
TEST_F(JobStates, OneOfSixteenClaimsWins) {
  std::int64_t p = pipeline({job("a")});
  std::int64_t id = jobID(p, "a");
  std::atomic<int> won{0};
  together(16, [&](int) {
    auto r = MarkJobRunning(s(), Ctx(), id);
    ASSERT_TRUE(r) << r.error().Text();
    // Adds 1 for true and 0 for false, so the sum is the number of winners.
    won += *r;
  });
  EXPECT_EQ(won, 1);
  EXPECT_EQ(jobStatus(p, "a"), "running");
}

// The cancel and the run's normal end both start from running, so whichever writes first takes
// that state away from the other. Twenty rounds give both orders a chance to occur.
TEST_F(JobStates, CancelRacingTheEndIsNeverUndone) {
  for (int round = 0; round < 20; ++round) {
    std::int64_t p = pipeline({job("a")}, "c" + std::to_string(round));
    std::int64_t id = jobID(p, "a");
    ASSERT_TRUE(*MarkJobRunning(s(), Ctx(), id));
    // Plain booleans will do: each is written by one thread and read after the join.
    bool canceled = false, finished = false;
    together(2, [&](int i) {
      if (i == 0) {
        canceled = *CancelJob(s(), Ctx(), id);
      } else {
        finished = *FinishJobReason(s(), Ctx(), id, JobStatus::kRunning, JobStatus::kSuccess,
                                    "done\n", JobReason::kNone);
      }
    });
    // For two booleans, unequal means exactly one is true; both winning and both losing fail.
    EXPECT_NE(canceled, finished) << "round " << round << ": exactly one wins";
    EXPECT_EQ(jobStatus(p, "a"), canceled ? "canceled" : "success") << "round " << round;
    if (canceled) {
      EXPECT_EQ(jobColumn(id, "failure_reason"), "canceled_by_user");
      // The log text must go in with the transition or not at all. Appending it before the guard
      // was checked would leave "done" in a canceled job.
      EXPECT_EQ(jobColumn(id, "log"), "") << "the run's end wrote nothing over the cancel";
    }
  }
}

// CancelJobsFrom must make its changes visible together. If it ended the jobs one by one, the
// scheduler could slip in between and mark a later job skipped instead of canceled.
TEST_F(JobStates, APipelinesCancelEndsItsJobsBeforeTheSchedulerCanSkipOne) {
  // The scheduler skips a later job as soon as it sees an earlier one ended; a pipeline's cancel
  // must have ended the later job by then.
  for (int round = 0; round < 40; ++round) {
    std::int64_t p = pipeline({job("build", "build"), job("later", "test"), job("last", "deploy")},
                              "k" + std::to_string(round));
    const std::int64_t build = jobID(p, "build"), later = jobID(p, "later"),
                       last = jobID(p, "last");
    ASSERT_TRUE(*MarkJobRunning(s(), Ctx(), build));
    // Both later jobs are queued, a state SkipJob accepts, so a skip that arrives too early would
    // succeed and be noticed.
    setJob(p, "later", "queued");
    setJob(p, "last", "queued");
    std::vector<CanceledFrom> ended;
    // One thread cancels all three jobs. The other plays the scheduler: it spins until build reads
    // canceled and then tries at once to skip the next job, which is the narrowest gap it could
    // hit.
    together(2, [&](int i) {
      if (i == 0) {
        // The running job comes first, and the check on the first reported entry below relies on
        // that order.
        const std::int64_t ids[] = {build, later, last};
        auto r = CancelJobsFrom(s(), Ctx(), ids);
        ASSERT_TRUE(r) << r.error().Text();
        ended = *r;
      } else {
        while (jobStatus(p, "build") != "canceled") std::this_thread::yield();
        (void)SkipJob(s(), Ctx(), later, "skipped: build failed\n");
      }
    });
    // Once canceled, the job is outside the states SkipJob may change, so the late skip has no
    // effect.
    EXPECT_EQ(jobStatus(p, "later"), "canceled") << "round " << round;
    EXPECT_EQ(jobStatus(p, "last"), "canceled") << "round " << round;
    ASSERT_EQ(ended.size(), 3u) << "round " << round;
    // The state before the cancel is reported because the row no longer tells it; from it a caller
    // can pick out the jobs that were really running.
    EXPECT_EQ(ended[0].from, JobStatus::kRunning);
  }
  // A finished job is left as it is and not reported.
  std::int64_t p = pipeline({job("done")}, "finished");
  const std::int64_t done = jobID(p, "done");
  ASSERT_TRUE(*MarkJobRunning(s(), Ctx(), done));
  ASSERT_TRUE(*FinishJobReason(s(), Ctx(), done, JobStatus::kRunning, JobStatus::kSuccess, "ok\n",
                               JobReason::kNone));
  // One job that has ended and one id that has no job. Neither is an error and neither appears in
  // the result.
  const std::int64_t ids[] = {done, 987654};
  auto r = CancelJobsFrom(s(), Ctx(), ids);
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, IsEmpty());
  EXPECT_EQ(jobStatus(p, "done"), "success");
}

// Offsets count bytes, not characters, which lets a reader ask for what follows the bytes it
// already holds.
TEST_F(JobStates, LogReadInPlaceFromAnOffset) {
  std::int64_t p = pipeline({job("a")});
  std::int64_t id = jobID(p, "a");
  // Ten bytes: "one" and its newline take 0 to 3, the first accented letter 4 and 5, the t is at
  // 6, the second accented letter 7 and 8, and the last newline 9.
  const std::string log = "one\n\xC3\xA9t\xC3\xA9\n";  // "été" on the second line.
  ASSERT_TRUE(AppendJobLog(s(), Ctx(), id, log));
  struct Case {
    std::int64_t offset;
    std::string text;
  };
  // Offset 4 starts at the second line and 6 just after its first letter. Offsets 10 and 12, at
  // and past the end, give empty text, and a negative one reads from the start.
  const Case kCases[] = {
      {0, log}, {4, "\xC3\xA9t\xC3\xA9\n"}, {6, "t\xC3\xA9\n"}, {10, ""}, {12, ""}, {-5, log},
  };
  for (const Case& c : kCases) {
    auto piece = JobLogFrom(s(), Ctx(), id, c.offset);
    ASSERT_TRUE(piece) << piece.error().Text();
    // Size is that of the whole log, whatever the offset, so a reader past the end can still tell
    // how long the log is.
    EXPECT_EQ(piece->Size, 10) << c.offset;
    EXPECT_EQ(piece->Text, c.text) << c.offset;
  }
  EXPECT_TRUE(JobLogFrom(s(), Ctx(), id + 1000, 0).error().Is(ErrNotFound));
}

// The cap limits the job's output; the truncation line is added on top of it, so the stored log
// ends slightly larger than the cap.
TEST_F(JobStates, LogStopsAtItsCapWithOneTruncationLine) {
  std::int64_t p = pipeline({job("a")});
  std::int64_t id = jobID(p, "a");
  // Fill to 2 bytes below the cap, then a line whose 3-byte character straddles it.
  const std::string fill(kMaxJobLogBytes - 2, 'x');
  ASSERT_TRUE(AppendJobLog(s(), Ctx(), id, fill));
  EXPECT_EQ(jobColumn(id, "log").size(), fill.size());
  EXPECT_EQ(jobColumn(id, "log_bytes"), std::to_string(fill.size())) << "the size kept beside it";
  // Two bytes are left. The a takes one, and the three-byte character cannot fit in the other, so
  // it and the b after it are dropped. The literal is split because b is a hex digit and would
  // otherwise be read as part of the escape before it.
  ASSERT_TRUE(AppendJobLog(s(), Ctx(), id,
                           "a\xE2\x82\xAC"
                           "b\n"));
  std::string log = jobColumn(id, "log");
  // Here the fill, the a and a newline come to 4194302 + 1 + 1 = 4194304 bytes, exactly the cap,
  // and the truncation line follows.
  ASSERT_GT(log.size(), kMaxJobLogBytes);
  EXPECT_LT(log.size(), kMaxJobLogBytes + 100);
  std::string tail = log.substr(fill.size());
  EXPECT_THAT(tail, MatchesRegex("a\n[0-9TZ:-]+\tlog truncated at 4194304 bytes; later output "
                                 "was dropped\n"))
      << "the character that does not fit is dropped whole";

  // Nothing more is added, whatever writes.
  ASSERT_TRUE(AppendJobLog(s(), Ctx(), id, "more\n"));
  // The state passed in is kQueued because this job was never marked running. Its text is dropped,
  // as the log is full, but the job must still end.
  ASSERT_TRUE(*FinishJobReason(s(), Ctx(), id, JobStatus::kQueued, JobStatus::kFailed, "end\n",
                               JobReason::kScriptFailure));
  EXPECT_EQ(jobColumn(id, "log"), log);
  EXPECT_EQ(jobColumn(id, "status"), "failed") << "the transition itself still happens";
}

// Appends add a part each and never rewrite what is stored; a log written whole before the
// parts existed is measured once and moved into the first part, and reads the same after.
TEST_F(JobStates, AppendsAddPartsAndALogFromBeforeThePartsIsKept) {
  std::int64_t p = pipeline({job("a")});
  std::int64_t id = jobID(p, "a");
  // Recreates the older form: the text in the job's own row and a size of -1, meaning not measured
  // yet. The three-byte character shows that the size is counted in bytes.
  exec("UPDATE jobs SET log = ?, log_bytes = -1 WHERE id = ?",
       {std::string("old \xE2\x82\xAC\n"), id});
  ASSERT_TRUE(AppendJobLog(s(), Ctx(), id, "one\n"));
  ASSERT_TRUE(AppendJobLog(s(), Ctx(), id, "two"));
  // The end's text goes through the same parts as a plain append. It starts with a newline because
  // the append before it ended without one.
  ASSERT_TRUE(*FinishJob(s(), Ctx(), id, JobStatus::kQueued, JobStatus::kSuccess, "\nend\n"));
  const std::string want = "old \xE2\x82\xAC\none\ntwo\nend\n";
  EXPECT_EQ(jobColumn(id, "log"), want);
  EXPECT_EQ(jobColumn(id, "log_bytes"), std::to_string(want.size()));
  // Reads the raw column on purpose: jobColumn returned the full text above although the row
  // itself is empty.
  EXPECT_EQ(one("SELECT log FROM jobs WHERE id = ?", {id}), "") << "the row holds no text now";
  // One part for the moved old text and one for each of the three writes after it.
  EXPECT_EQ(one("SELECT count(*) FROM job_log_parts WHERE job_id = ?", {id}), "4");
  auto jobs = JobsByPipeline(s(), Ctx(), p);
  ASSERT_TRUE(jobs && jobs->size() == 1u);
  EXPECT_EQ(jobs->front().Log, want) << "the readers see the whole log, byte for byte";

  // A retry of the pipeline starts the log afresh; deleting the job leaves no part behind.
  exec("UPDATE jobs SET status = 'failed' WHERE id = ?", {id});
  // Unlike RetryJob, which keeps the log of earlier runs, this empties it and sets the size back
  // to zero.
  ASSERT_TRUE(RetryFailedJobs(s(), Ctx(), p));
  EXPECT_EQ(jobColumn(id, "log"), "");
  EXPECT_EQ(jobColumn(id, "log_bytes"), "0");
  ASSERT_TRUE(AppendJobLog(s(), Ctx(), id, "again\n"));
  EXPECT_EQ(jobColumn(id, "log"), "again\n");
  exec("DELETE FROM jobs WHERE id = ?", {id});
  // Counts the whole table, which works because this test has only one job.
  EXPECT_EQ(one("SELECT count(*) FROM job_log_parts"), "0");
}

// Builds pipelines that differ in ref, in source and in merge request, then cancels twice, first
// for a newer merge-request pipeline and then for a newer push pipeline, and checks that neither
// reaches outside its own kind.
TEST_F(JobStates, CancelInterruptibleTouchesOlderPipelinesOfTheSameKind) {
  auto interruptible = [](const std::string& name, bool protect = false) {
    NewJob j = job(name);
    j.Interruptible = true;
    j.DoNotInterrupt = protect;
    return j;
  };
  // The jobs are named after the case they cover. The last one is not interruptible and must
  // survive even while queued.
  std::vector<NewJob> jobs = {interruptible("queued"),
                              interruptible("manual"),
                              interruptible("running"),
                              interruptible("protected", true),
                              interruptible("queued-protected", true),
                              job("stubborn")};
  // Applied only to the oldest pipeline. In the others all six jobs stay as they were opened, so
  // the job named running is not running there.
  auto prepare = [&](std::int64_t p) {
    setJob(p, "manual", "manual");
    setJob(p, "running", "running");
    setJob(p, "protected", "running");
  };
  std::int64_t old = pipeline(jobs, "c1");
  prepare(old);
  // Same commit and ref as the oldest pipeline but another source; it still counts as the same
  // kind as a push and is canceled with it below.
  std::int64_t web = open(trigger("c1", "refs/heads/main", "web"), jobs).ID;
  std::int64_t mr = open(trigger("c2", "refs/heads/main", "merge_request_event", 5, "t"), jobs).ID;
  std::int64_t otherMR =
      open(trigger("c3", "refs/heads/main", "merge_request_event", 6, "t"), jobs).ID;
  std::int64_t otherRef = pipeline(jobs, "c1", "refs/heads/dev");
  // Opened before the second pipeline of merge request 5, which is therefore newer and must be
  // left alone when this one cancels.
  std::int64_t newest = pipeline(jobs, "c9");

  // A merge-request pipeline withdraws nothing of the push pipelines, nor of another merge
  // request; a newer one of its own merge request does.
  std::int64_t mrNext =
      open(trigger("c8", "refs/heads/main", "merge_request_event", 5, "t2"), jobs).ID;
  auto byMR = CancelInterruptible(s(), Ctx(), 1, "refs/heads/main", mrNext);
  ASSERT_TRUE(byMR) << byMR.error().Text();
  EXPECT_THAT(byMR->Pipelines, ElementsAre(mr));
  // Empty because nothing was started in that pipeline; its interruptible jobs were all still
  // waiting and could be canceled in the store.
  EXPECT_THAT(byMR->Running, IsEmpty());
  EXPECT_EQ(jobStatus(mr, "queued"), "canceled");
  EXPECT_EQ(jobStatus(old, "queued"), "queued");
  EXPECT_EQ(jobStatus(otherMR, "queued"), "queued");

  auto got = CancelInterruptible(s(), Ctx(), 1, "refs/heads/main", newest);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(got->Pipelines, ElementsAre(old, web));
  // A running interruptible job is only reported, not changed, so that the caller can stop it. The
  // protected running job is not even reported.
  EXPECT_THAT(got->Running, ElementsAre(jobID(old, "running")));
  struct Want {
    std::string job, status;
  };
  // Protection counts only once a job runs: the protected job that is still queued is canceled
  // like the others, while the running one is left.
  const Want kWant[] = {{"queued", "canceled"},           {"manual", "canceled"},
                        {"running", "running"},           {"protected", "running"},
                        {"queued-protected", "canceled"}, {"stubborn", "queued"}};
  for (const auto& w : kWant) EXPECT_EQ(jobStatus(old, w.job), w.status) << w.job;
  std::int64_t q = jobID(old, "queued");
  EXPECT_EQ(jobColumn(q, "failure_reason"), "canceled_by_newer_pipeline");
  EXPECT_THAT(jobColumn(q, "log"),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\tcanceled because a newer "
                           "pipeline started for the same ref\n"));
  EXPECT_NE(jobColumn(q, "finished_at"), "NULL");
  EXPECT_EQ(jobStatus(web, "queued"), "canceled");
  EXPECT_EQ(jobStatus(otherRef, "queued"), "queued");
  EXPECT_EQ(jobStatus(newest, "queued"), "queued");
  EXPECT_EQ(jobStatus(otherMR, "queued"), "queued");
  EXPECT_EQ(jobStatus(mrNext, "queued"), "queued") << "newer than the new pipeline";
}

// Uses two pipelines with the same protected deploy job in one resource group, and a third that
// has finished. The order matters: the queries are asked before the older deploy starts, and again
// while it runs.
TEST_F(JobStates, Queries) {
  NewJob deploy = job("deploy", "deploy", 1);
  deploy.ResourceGroup = "prod";
  deploy.DoNotInterrupt = true;
  std::int64_t older = pipeline({job("build", "build", 0), deploy}, "c1");
  std::int64_t newer = pipeline({job("build", "build", 0), deploy}, "c2");
  std::int64_t done = pipeline({job("x")}, "c3");
  setJob(done, "x", "success");
  // Rolls up so that the stored status is finished; the check on active pipelines below expects
  // this one to be absent.
  ASSERT_TRUE(rollUp(done).Changed);
  std::int64_t olderDeploy = jobID(older, "deploy");
  std::int64_t newerDeploy = jobID(newer, "deploy");

  EXPECT_EQ(*CountRunningJobs(s(), Ctx()), 0);
  EXPECT_FALSE(*ResourceBusy(s(), Ctx(), 1, "prod", newerDeploy));
  EXPECT_FALSE(ProtectedBlocker(s(), Ctx(), 1, "refs/heads/main", newer));
  ASSERT_TRUE(*MarkJobRunning(s(), Ctx(), olderDeploy));

  EXPECT_EQ(*CountRunningJobs(s(), Ctx()), 1);
  EXPECT_TRUE(*ResourceBusy(s(), Ctx(), 1, "prod", newerDeploy));
  EXPECT_FALSE(*ResourceBusy(s(), Ctx(), 1, "prod", olderDeploy)) << "never the asking job";
  // An empty name means no resource group, so jobs without one never hold each other up.
  EXPECT_FALSE(*ResourceBusy(s(), Ctx(), 1, "", newerDeploy));
  // Groups belong to a repository: the same name in repository 2 is free.
  EXPECT_FALSE(*ResourceBusy(s(), Ctx(), 2, "prod", newerDeploy));

  auto blocker = ProtectedBlocker(s(), Ctx(), 1, "refs/heads/main", newer);
  ASSERT_TRUE(blocker);
  EXPECT_EQ(blocker->ID, olderDeploy);
  // The running deploy belongs to the older pipeline itself, and a pipeline must not wait for its
  // own job.
  EXPECT_FALSE(ProtectedBlocker(s(), Ctx(), 1, "refs/heads/main", older)) << "not by itself";
  EXPECT_FALSE(ProtectedBlocker(s(), Ctx(), 1, "refs/heads/dev", newer));

  // Reduces the jobs to their ids, so that the matchers compare short lists in order.
  auto ids = [](const Result<std::vector<Job>>& jobs) {
    std::vector<std::int64_t> out;
    for (const Job& j : *jobs) out.push_back(j.ID);
    return out;
  };
  // Repository 0 asks for all repositories, 1 for the one holding the job, and 2 finds nothing.
  EXPECT_THAT(ids(RunningProtectedJobs(s(), Ctx(), 0)), ElementsAre(olderDeploy));
  EXPECT_THAT(ids(RunningProtectedJobs(s(), Ctx(), 1)), ElementsAre(olderDeploy));
  EXPECT_THAT(ids(RunningProtectedJobs(s(), Ctx(), 2)), IsEmpty());
  EXPECT_THAT(ids(RunnerProtectedJobs(s(), Ctx(), 3)), IsEmpty());
  // The runner's query finds a job through its row in job_runs, so the deploy appears only after
  // this insert, although it was running before.
  exec("INSERT INTO job_runs (job_id, runner_id, runner_name) VALUES (?, 3, 'box')", {olderDeploy});
  EXPECT_THAT(ids(RunnerProtectedJobs(s(), Ctx(), 3)), ElementsAre(olderDeploy));
  // No id stands for every runner: a revocation form without a readable id learns of no job.
  for (std::int64_t none : {0, -1, 4})
    EXPECT_THAT(ids(RunnerProtectedJobs(s(), Ctx(), none)), IsEmpty()) << none;

  auto active = ActivePipelines(s(), Ctx());
  ASSERT_TRUE(active);
  std::vector<std::int64_t> activeIDs;
  for (const Pipeline& p : *active) activeIDs.push_back(p.ID);
  EXPECT_THAT(activeIDs, ElementsAre(older, newer));
  // A finished pipeline with a job queued again counts as active.
  setJob(done, "x", "queued");
  EXPECT_EQ(ActivePipelines(s(), Ctx())->size(), 3u);

  // The jobs of the same pipelines in one read: grouped per pipeline in id order, each group
  // in the order JobsByPipeline gives, with the fields the queue's order reads.
  auto queueFields = [](const Job& j) {
    // Compares a chosen set of fields, not whole jobs, because the bulk read has to agree with
    // JobsByPipeline only on these.
    return std::make_tuple(j.ID, j.PipelineID, j.RepoID, j.Name, j.Stage, j.Position, j.Status,
                           j.Needs, j.NeedsSet, j.Optional, j.AllowFailure, j.When,
                           j.ResourceGroup);
  };
  using Fields = decltype(queueFields(Job{}));
  std::vector<std::vector<Fields>> want, got;
  const std::vector<Pipeline> all = *ActivePipelines(s(), Ctx());
  // Builds the expected groups the slow way, with one query per pipeline, in the order
  // ActivePipelines returns them.
  for (const Pipeline& p : all) {
    want.emplace_back();
    const std::vector<Job> jobs = *JobsByPipeline(s(), Ctx(), p.ID);
    for (const Job& j : jobs) want.back().push_back(queueFields(j));
  }
  // The callback runs once per pipeline, so each call opens a new group; a pipeline split over two
  // calls would show up as an extra group.
  auto read = EachActivePipelineJobs(s(), Ctx(), [&](const std::vector<Job>& jobs) -> Status {
    got.emplace_back();
    for (const Job& j : jobs) got.back().push_back(queueFields(j));
    return {};
  });
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(got, want);
  // The reading ends at the first error of the callback.
  int calls = 0;
  // There are three active pipelines, so a count of one shows that the other two were not handed
  // over after the failure.
  auto stopped = EachActivePipelineJobs(s(), Ctx(), [&](const std::vector<Job>&) -> Status {
    ++calls;
    return Fail(Error("enough"));
  });
  EXPECT_FALSE(stopped);
  EXPECT_EQ(calls, 1);

  // The running deploy job holds its group in repository 1.
  EXPECT_EQ(*HeldResourceGroups(s(), Ctx()), (std::vector<HeldGroup>{{1, "prod"}}));
}

// The stored reason is read together with the status, so each row gives both and states what the
// three methods must answer.
TEST(JobMethods, ReasonsAsPagesShowThem) {
  struct Case {
    JobStatus status;
    JobReason reason;
    bool obsolete;
    std::string_view cancel;
    JobReason failure;
  };
  // A cancel with no stored reason counts as manual. The last row keeps a cancel reason on a job
  // that succeeded: the status decides, so the job is neither obsolete nor given any reason.
  const Case kCases[] = {
      {JobStatus::kCanceled, JobReason::kNone, false, "manual", JobReason::kNone},
      {JobStatus::kCanceled, JobReason::kCanceledByUser, false, "manual", JobReason::kNone},
      {JobStatus::kCanceled, JobReason::kCanceledByNewerPipeline, true, "superseded",
       JobReason::kNone},
      {JobStatus::kCanceled, JobReason::kCanceledStaleManual, true, "stale", JobReason::kNone},
      {JobStatus::kFailed, JobReason::kRunnerSystemFailure, false, "",
       JobReason::kRunnerSystemFailure},
      {JobStatus::kSuccess, JobReason::kCanceledByNewerPipeline, false, "", JobReason::kNone},
  };
  for (const auto& c : kCases) {
    Job j;
    j.Status = c.status;
    j.Reason = c.reason;
    std::string name =
        std::string(JobStatusText(c.status)) + "/" + std::string(JobReasonText(c.reason));
    EXPECT_EQ(j.Obsolete(), c.obsolete) << name;
    EXPECT_EQ(j.CancelReason(), c.cancel) << name;
    EXPECT_EQ(j.FailureReason(), c.failure) << name;
  }
  EXPECT_EQ(ParseJobStatus("running"), JobStatus::kRunning);
  // Parsing is case-sensitive, and text it does not know becomes kUnknown instead of a near match.
  EXPECT_EQ(ParseJobStatus("Running"), JobStatus::kUnknown);
  EXPECT_EQ(ParseJobReason("job_execution_timeout"), JobReason::kJobExecutionTimeout);
  EXPECT_EQ(ParsePipelineStatus("manual"), PipelineStatus::kManual);
}

}  // namespace
}  // namespace wendrix::store
