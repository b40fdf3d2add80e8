// The real wendrix serve started over a database in which a previous process left CI jobs
// running: they fail at start, their pipelines are rolled up, and their tokens open nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitsite.h"
#include "store/ci/job_tokens.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;

store::NewJob job(const std::string& name, const std::string& stage, int position) {
  store::NewJob j;
  j.Name = name;
  j.Stage = stage;
  j.Position = position;
  j.Image = "alpine:3.20";
  j.Script = "true";
  return j;
}

TEST(CIRestart, JobsLeftRunningFailAtStartAndTheirPipelinesRollUp) {
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "site", "private");
  auto& db = *site.db;

  // One pipeline whose only unfinished job was running, one that still has a queued job.
  auto done =
      store::OpenPipeline(db, Ctx(), {repo.ID, "c1", "refs/heads/main", "push", 0, ""}, "ann",
                          "one", {job("build", "build", 0), job("lint", "build", 1)});
  auto open = store::OpenPipeline(db, Ctx(), {repo.ID, "c2", "refs/heads/main", "push", 0, ""},
                                  "ann", "two", {job("build", "build", 0), job("test", "test", 1)});
  ASSERT_TRUE(done && open);
  auto jobs1 = *store::JobsByPipeline(db, Ctx(), done->ID);
  auto jobs2 = *store::JobsByPipeline(db, Ctx(), open->ID);
  ASSERT_TRUE(*store::MarkJobRunning(db, Ctx(), jobs1[0].ID));
  ASSERT_TRUE(*store::MarkJobRunning(db, Ctx(), jobs1[1].ID));
  ASSERT_TRUE(*store::FinishJob(db, Ctx(), jobs1[1].ID, store::JobStatus::kRunning,
                                store::JobStatus::kSuccess, "ok\n"));
  ASSERT_TRUE(*store::MarkJobRunning(db, Ctx(), jobs2[0].ID));
  auto token = store::CreateJobToken(db, Ctx(), jobs1[0].ID);
  ASSERT_TRUE(token);
  auto refs = site.URL("/ann/site.git/info/refs?service=git-upload-pack");

  site.Start();
  EXPECT_THAT(site.server->Out(),
              HasSubstr("level=INFO msg=\"lopende jobs na herstart als mislukt gemarkeerd\" "
                        "count=2\n"));

  auto after1 = *store::JobsByPipeline(db, Ctx(), done->ID);
  EXPECT_EQ(after1[0].Status, store::JobStatus::kFailed);
  EXPECT_EQ(after1[0].Reason, store::JobReason::kRunnerSystemFailure);
  EXPECT_THAT(after1[0].Log, HasSubstr("Wendrix herstartte terwijl deze job liep"));
  EXPECT_EQ(after1[1].Status, store::JobStatus::kSuccess);
  auto p1 = *store::PipelineByID(db, Ctx(), repo.ID, done->ID);
  EXPECT_EQ(p1.Status, store::PipelineStatus::kFailed);
  EXPECT_FALSE(base::IsZero(p1.FinishedAt));

  auto p2 = *store::PipelineByID(db, Ctx(), repo.ID, open->ID);
  EXPECT_EQ(p2.Status, store::PipelineStatus::kRunning) << "its test job is still queued";
  EXPECT_EQ((*store::JobsByPipeline(db, Ctx(), open->ID))[1].Status, store::JobStatus::kQueued);

  // The failed job's token no longer reads the repository; a running job's does.
  EXPECT_NE(Curl(refs, {"-H", "Authorization: Bearer " + *token}).code, 200);
  std::int64_t test = jobs2[1].ID;
  ASSERT_TRUE(*store::MarkJobRunning(db, Ctx(), test));
  auto live = store::CreateJobToken(db, Ctx(), test);
  ASSERT_TRUE(live);
  EXPECT_EQ(Curl(refs, {"-H", "Authorization: Bearer " + *live}).code, 200);
}

}  // namespace
}  // namespace wendrix::e2e
