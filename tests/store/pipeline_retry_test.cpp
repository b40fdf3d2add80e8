// Running a pipeline again: which jobs a retry resets (failed jobs and what waits for them),
// what the reset writes, and the clone beside the old pipeline.
#include "store/ci/pipeline_retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cifixture.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::IsEmpty;

// Exercises two ways of running a finished pipeline again against the store. A retry in place
// reads the jobs of a pipeline, lets retryPlan work out a new status per job id, and writes those
// resets into the same rows; a clone leaves the old rows alone and inserts a second pipeline with
// fresh jobs. The tests force job states with direct SQL or fixture helpers after the pipeline is
// opened, then call the store and read the columns back.
class PipelineRetry : public testing::CIStoreTest {};

TEST_F(PipelineRetry, Plans) {
  // One job of a case: its definition, the status forced on it before the retry, and the expected
  // result. An empty want also means that the log must survive.
  struct J {
    NewJob job;
    std::string status;
    std::string want;  // Status after RetryFailedJobs; empty: unchanged.
  };
  struct Case {
    std::string name;
    std::vector<J> jobs;
  };
  const NewJob build = job("build", "build"), test = job("test", "test"),
               deploy = job("deploy", "deploy");
  const NewJob manualDeploy = when(job("deploy", "deploy"), "manual");
  // A job without needs waits for the earlier stages, while explicit needs replace that rule. In
  // the backwards chain all three jobs share stage x, so needs alone link them; a single pass in
  // list order would look at c before b is known to be reset and would miss it. In the canceled
  // case mid is not reset, so end, which needs mid, stays skipped although build is queued again.
  const Case kCases[] = {
      {"stages, dependants skipped",
       {{build, "failed", "queued"}, {test, "skipped", "queued"}, {deploy, "skipped", "queued"}}},
      {"a manual dependant goes back to manual",
       {{build, "failed", "queued"},
        {test, "skipped", "queued"},
        {manualDeploy, "skipped", "manual"}}},
      {"a success in between stays, a later stage is reset",
       {{build, "failed", "queued"}, {test, "success", ""}, {deploy, "skipped", "queued"}}},
      {"needs chain listed backwards",
       {{needing(job("c", "x"), {"b"}), "skipped", "queued"},
        {needing(job("b", "x"), {"a"}), "skipped", "queued"},
        {needing(job("a", "x"), {}), "failed", "queued"}}},
      {"empty needs and unknown names wait for nothing",
       {{build, "failed", "queued"},
        {needing(job("free", "test"), {}), "skipped", ""},
        {needing(job("lost", "test"), {"nobody"}), "skipped", ""}}},
      {"a canceled dependant stays and passes nothing on",
       {{build, "failed", "queued"},
        {needing(job("mid", "test"), {"build"}), "canceled", ""},
        {needing(job("end", "deploy"), {"mid"}), "skipped", ""}}},
      {"a running job stays", {{build, "failed", "queued"}, {test, "running", ""}}},
      {"same stage is no dependant",
       {{job("a", "test"), "failed", "queued"}, {job("b", "test"), "skipped", ""}}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    std::vector<NewJob> jobs;
    for (std::size_t i = 0; i < c.jobs.size(); ++i) {
      jobs.push_back(c.jobs[i].job);
      // The position follows the order in the case table, so c, b, a really are stored backwards.
      jobs.back().Position = static_cast<int>(i);
    }
    std::int64_t p = pipeline(jobs, "c" + std::to_string(++n));
    for (const auto& j : c.jobs) {
      std::int64_t id = jobID(p, j.job.Name);
      // Each column gets a value that differs from a fresh job, so a reset and an untouched row
      // can be told apart. The statement changes job rows alone and leaves the pipeline row as it
      // was opened.
      exec(
          "UPDATE jobs SET status = ?, log = 'old\n', attempt = 2, started_at = "
          "'2026-01-01T00:00:00Z', finished_at = '2026-01-01T00:01:00Z', failure_reason = "
          "'script_failure' WHERE id = ?",
          {j.status, id});
    }
    auto did = RetryFailedJobs(s(), Ctx(), p);
    ASSERT_TRUE(did) << c.name << ": " << did.error().Text();
    EXPECT_TRUE(*did) << c.name;
    for (const auto& j : c.jobs) {
      std::int64_t id = jobID(p, j.job.Name);
      std::string label = c.name + " / " + j.job.Name;
      if (j.want.empty()) {
        EXPECT_EQ(jobColumn(id, "status"), j.status) << label;
        EXPECT_EQ(jobColumn(id, "log"), "old\n") << label;
        continue;
      }
      EXPECT_EQ(jobColumn(id, "status"), j.want) << label;
      EXPECT_EQ(jobColumn(id, "log"), "") << label;
      EXPECT_EQ(jobColumn(id, "attempt"), "0") << label;
      EXPECT_EQ(jobColumn(id, "started_at"), "NULL") << label;
      EXPECT_EQ(jobColumn(id, "finished_at"), "NULL") << label;
      // The reset keeps the old reason on the queued job.
      EXPECT_EQ(jobColumn(id, "failure_reason"), "script_failure")
          << label << ": cleared when it runs again";
    }
    // The pipeline was opened as queued and the SQL above did not touch it, so another status here
    // comes from the retry recomputing it.
    EXPECT_NE(pipeColumn(p, "status"), "queued") << c.name << ": rolled up";
  }
}

// A retry starts from failed jobs. A canceled job with a skipped one in a later stage gives an
// empty plan, so the call succeeds but returns false.
TEST_F(PipelineRetry, NothingFailedChangesNothing) {
  std::int64_t p = pipeline({job("a"), job("b", "deploy", 1)});
  setJob(p, "a", "canceled");
  setJob(p, "b", "skipped");
  auto did = RetryFailedJobs(s(), Ctx(), p);
  ASSERT_TRUE(did);
  EXPECT_FALSE(*did);
  EXPECT_EQ(jobStatus(p, "a"), "canceled");
  EXPECT_EQ(jobStatus(p, "b"), "skipped");
  EXPECT_EQ(pipeColumn(p, "status"), "queued") << "no roll-up either";
  EXPECT_THAT(retryPlan({}), IsEmpty());
}

// The plan maps job ids to new statuses and is computed from the list passed in, without writing.
// Here it holds two entries: the failed build and the skipped test behind it.
TEST_F(PipelineRetry, PlanIsMadeFromStatusesAsRead) {
  std::int64_t p = pipeline({job("build", "build"), job("test", "test", 1)});
  setJob(p, "build", "failed");
  setJob(p, "test", "skipped");
  auto jobs = *JobsByPipeline(s(), Ctx(), p);
  auto plan = retryPlan(jobs);
  EXPECT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan.at(jobID(p, "test")), JobStatus::kQueued);
}

TEST_F(PipelineRetry, CloneStartsEveryJobAfreshBesideTheOld) {
  std::vector<NewJob> jobs = {job("build", "build", 0), job("test", "test", 1),
                              when(job("deploy", "deploy", 2), "manual")};
  jobs[1].Variables = {{"A", "1"}};
  auto opened = open(trigger("c1", "refs/heads/feature", "merge_request_event", 5, "t1"), jobs);
  std::int64_t old = opened.ID;
  // All three jobs are failed, the manual one too, so the statuses of the clone must come from the
  // job definitions and not from the old rows.
  exec("UPDATE jobs SET status = 'failed', log = 'boom\n', attempt = 1 WHERE pipeline_id = ?",
       {old});
  // The actor is changed after opening, so finding bob in the clone shows that it is copied from
  // the stored row.
  exec("UPDATE pipelines SET status = 'failed', actor = 'bob' WHERE id = ?", {old});
  // No filter is needed yet because the old pipeline is the only one; after cloning, the same
  // query must name its id.
  auto before = one("SELECT group_concat(status || log || attempt) FROM jobs");

  auto clone = ClonePipeline(s(), Ctx(), 1, old);
  ASSERT_TRUE(clone) << clone.error().Text();
  EXPECT_NE(*clone, old);
  auto p = *PipelineByID(s(), Ctx(), 1, *clone);
  EXPECT_EQ(p.Status, PipelineStatus::kQueued);
  EXPECT_EQ(p.CommitSHA, "c1");
  EXPECT_EQ(p.Ref, "refs/heads/feature");
  EXPECT_EQ(p.Source, "merge_request_event");
  EXPECT_EQ(p.Actor, "bob");
  EXPECT_EQ(p.CommitTitle, "a title");
  EXPECT_EQ(p.MRID, 5);
  EXPECT_EQ(p.TargetSHA, "t1");
  EXPECT_TRUE(base::IsZero(p.StartedAt));
  auto cloned = *JobsByPipeline(s(), Ctx(), *clone);
  ASSERT_EQ(cloned.size(), 3u);
  EXPECT_EQ(cloned[0].Status, JobStatus::kQueued);
  EXPECT_EQ(cloned[1].Status, JobStatus::kQueued);
  EXPECT_EQ(cloned[2].Status, JobStatus::kManual);
  for (const Job& j : cloned) {
    EXPECT_EQ(j.Log, "") << j.Name;
    EXPECT_EQ(j.Attempt, 0) << j.Name;
  }
  // These two jobs read back with an explicit on_success, so the expected side is set to match;
  // the third keeps manual.
  jobs[0].When = jobs[1].When = "on_success";
  EXPECT_EQ(jobsToNew(cloned), jobs);
  EXPECT_EQ(
      one("SELECT group_concat(status || log || attempt) FROM jobs WHERE pipeline_id = ?", {old}),
      before)
      << "the old pipeline is untouched";

  EXPECT_TRUE(ClonePipeline(s(), Ctx(), 2, old).error().Is(ErrNotFound));
  // The refused clone added no row: the count is the old pipeline plus the one successful clone.
  EXPECT_EQ(count("pipelines"), 2);
}

}  // namespace
}  // namespace wendrix::store
