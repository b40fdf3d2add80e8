/*
 * Checks the sweep that fails jobs still marked running, using a fresh database filled by plain
 * SQL. One test sweeps three times: before there are jobs, with a mix of job states, and again
 * right after. Each sweep's result is compared with what was set up, and after the second the job
 * and pipeline rows are read back too. The steps share one store, so their order matters.
 */
#include "store/ci/jobs.h"

#include <gtest/gtest.h>

#include "store/ci/ci_internal.h"
#include "store/ci/pipelines.h"
#include "store/store.h"
#include "support/testutil.h"
#include "testdb.h"

namespace wendrix::store {
namespace {

using testing::Ctx;

// Inserts one job under repository 1, so that row and the pipeline are set up first. finished_at
// is left unset, even for a job added as "success". The function returns void because ASSERT_TRUE
// needs that; a failed assertion leaves only this helper, and the calling test runs on.
void addJob(Store& s, std::int64_t pipeline, const std::string& name, const std::string& status,
            const std::string& log, bool allow_failure = false) {
  auto r = s.Exec(Ctx(),
                  "INSERT INTO jobs (pipeline_id, repo_id, name, stage, position, status, image, "
                  "script, needs_json, needs_set, variables_json, artifact_paths, log, "
                  "allow_failure) "
                  "VALUES (?, 1, ?, 'test', 0, ?, 'alpine', 'true', '[]', 0, '{}', '[]', ?, ?)",
                  {pipeline, name, status, log, allow_failure});
  ASSERT_TRUE(r) << r.error().Text();
}

TEST(FailAbandonedJobs, FailsOnlyRunningJobs) {
  // Declared before the store so that it is destroyed after it: the database file lives in this
  // directory.
  wendrix::testing::TempDir dir;
  auto s = testing::MustOpen(dir.Sub("wendrix.db"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Exec(Ctx(),
                      "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, "
                      "created_at) VALUES (1, 'user', 1, 'site', 'main', '2026-01-01T00:00:00Z')"));
  for (int p = 1; p <= 3; ++p)
    ASSERT_TRUE(s->Exec(Ctx(),
                        "INSERT INTO pipelines (id, repo_id, commit_sha, ref, status, created_at) "
                        "VALUES (?, 1, 'abc', 'main', 'running', '2026-01-01T00:00:00Z')",
                        {p}));

  // All three pipelines are "running" but have no jobs. The empty result shows that a pipeline's
  // own status is not enough to end it.
  auto none = FailAbandonedJobs(*s, Ctx());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Jobs, 0);
  EXPECT_TRUE(none->Ended.empty());

  addJob(*s, 1, "build", "running", "step 1\n");
  addJob(*s, 1, "lint", "success", "ok\n");
  addJob(*s, 2, "deploy", "running", "");
  addJob(*s, 2, "later", "queued", "");
  // The only job of pipeline 3, and allowed to fail: the job ends as failed while its pipeline
  // ends as success.
  addJob(*s, 3, "probe", "running", "", true);

  auto swept = FailAbandonedJobs(*s, Ctx());
  ASSERT_TRUE(swept) << swept.error().Text();
  EXPECT_EQ(swept->Jobs, 3);
  // Only the pipelines whose status changed are reported, for their one event: the second one
  // still has a queued job.
  ASSERT_EQ(swept->Ended.size(), 2u);
  EXPECT_EQ(swept->Ended[0].ID, 1);
  EXPECT_EQ(swept->Ended[0].RepoID, 1);
  EXPECT_EQ(swept->Ended[0].Status, PipelineStatus::kFailed);
  EXPECT_EQ(swept->Ended[1].ID, 3);
  EXPECT_EQ(swept->Ended[1].Status, PipelineStatus::kSuccess) << "the failed job may fail";

  auto rows =
      s->Query(Ctx(), "SELECT name, status, failure_reason, " + std::string(detail::kJobLogExpr) +
                          ", finished_at IS NOT NULL FROM jobs j ORDER BY id");
  ASSERT_TRUE(rows);
  const std::string kLine = "Wendrix herstartte terwijl deze job liep; het proces is weg.\n";
  struct Want {
    std::string status, reason, log;
    bool finished;
  };
  // In insertion order, which ORDER BY id gives back. The notice follows existing log text, so
  // "step 1\n" is kept, and stands alone when the log was empty. The "success" row has no finish
  // time because addJob set none and the sweep left it alone.
  const Want kWant[] = {{"failed", "runner_system_failure", "step 1\n" + kLine, true},
                        {"success", "", "ok\n", false},
                        {"failed", "runner_system_failure", kLine, true},
                        {"queued", "", "", false},
                        {"failed", "runner_system_failure", kLine, true}};
  // Stops the test on a wrong count, since the loop indexes kWant by row number.
  ASSERT_EQ(rows->size(), 5u);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const Row& r = (*rows)[i];
    EXPECT_EQ(r.Text(1), kWant[i].status) << r.Text(0);
    EXPECT_EQ(r.Text(2), kWant[i].reason) << r.Text(0);
    EXPECT_EQ(r.Text(3), kWant[i].log) << r.Text(0);
    EXPECT_EQ(r.Int(4) == 1, kWant[i].finished) << r.Text(0);
  }

  // Their pipelines are rolled up: the first has nothing left to run, the second a queued job.
  auto statuses =
      s->Query(Ctx(), "SELECT status, finished_at IS NOT NULL FROM pipelines ORDER BY id");
  ASSERT_TRUE(statuses);
  ASSERT_EQ(statuses->size(), 3u);
  EXPECT_EQ((*statuses)[0].Text(0), "failed");
  EXPECT_EQ((*statuses)[0].Int(1), 1);
  EXPECT_EQ((*statuses)[1].Text(0), "running");
  EXPECT_EQ((*statuses)[1].Int(1), 0);

  // Pipeline 2 is still running here, but its one unfinished job is queued, so it is not reported.
  auto again = FailAbandonedJobs(*s, Ctx());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Jobs, 0) << "nothing is running any more";
  EXPECT_TRUE(again->Ended.empty()) << "no pipeline's status changes twice";
}

}  // namespace
}  // namespace wendrix::store
