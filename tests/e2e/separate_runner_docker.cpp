// A separate runner of our own against the real wendrix serve, on the machine's docker engine:
// it registers with a token made for ann, takes both jobs of a pipeline pushed with git (the
// first job's artifact reaches the second, a secret stays masked), and once revoked in the
// middle of a job its next call is refused and the server's reaper fails the job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "docker_jobs.h"
#include "gitsite.h"
#include "store/ci/job_runs.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/ci/runners.h"
#include "store/secrets.h"
#include "support/dockerengine.h"
#include "support/runner_double.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Two pushes to main take one server and one runner through a pipeline that succeeds and then a
// job that is cut off. The test prepares the database through site.db before the start and polls
// that same database afterwards, because server and runner work in their own time. The order
// counts: the secret and the runner preference are there before the first push, the runner
// registers once the server runs, and the second push waits until the first pipeline has finished.
constexpr const char* kRunnerPipeline = R"YAML(
stages: [build, test]
default:
  image: wendrix-test/busybox:1
build:
  stage: build
  script:
    - mkdir -p out
    - echo "built on the runner" > out/app.txt
    - echo "token is $DEPLOY_TOKEN"
  artifacts:
    paths: [out/app.txt]
check:
  stage: test
  script:
    - cat out/app.txt
)YAML";

// The test waits for the word "started" in the log. The sleep of 120 seconds outlasts the waits
// after the revocation, 30 + 60 = 90 seconds, so the job cannot end by itself while they run.
constexpr const char* kSlowFile = R"YAML(
stages: [test]
slow:
  stage: test
  image: wendrix-test/busybox:1
  script:
    - echo started
    - sleep 120
)YAML";

TEST(SeparateRunner, RunsAPipelineAndIsCutOffWhenRevoked) {
  // Both pipelines name this image, so a machine that cannot provide it ends the test here and not
  // as a failed job.
  auto image = testing::EnsureBusyboxImage();
  ASSERT_TRUE(image) << image.error().Text();
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "site", "private");
  ReserveJobIDs(*site.db, repo.ID, 3'000'000'000);
  // The name has to match the variable that the build job echoes; the value is searched for in
  // that job's log below.
  ASSERT_TRUE(store::CreateSecret(*site.db, Ctx(), store::ScopeKind::kRepo, repo.ID, "DEPLOY_TOKEN",
                                  "s3cr3t-runner-token", false, store::SecretKind::kWriteOnly));
  // Ann's own runner is offered her jobs first.
  ASSERT_TRUE(store::SetUserRunnerPref(*site.db, Ctx(), ann.ID, "own_first"));
  site.AddConfig("ci:\n  enabled: true\n  concurrency: 1\n");
  site.Start();

  auto reg =
      store::CreateRunnerRegToken(*site.db, Ctx(), store::RunnerOwner::kUser, ann.ID, ann.ID);
  ASSERT_TRUE(reg) << reg.error().Text();
  testing::TestRunner::Options opts;
  opts.base_url = site.URL("");
  opts.machine = site.dir.Sub("machine");
  // The name comes back from JobRunOf, which tells this runner's jobs from those of the server's
  // built-in one.
  opts.name = "box";
  auto runner = testing::TestRunner::Register(opts, *reg);
  ASSERT_TRUE(runner) << runner.error().Text();
  (*runner)->Start();

  testing::RepoBuilder work(site.dir.Sub("work"));
  work.Write("wend-ci-cd.yml", kRunnerPipeline);
  work.Commit("add the pipeline", 1'700'000'000);
  auto pushed = site.Git({"push", site.URL(repo, "ann", site.Token(ann)), "main"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  ASSERT_TRUE(site.PushesProcessed());
  auto list = store::ListPipelines(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(list && !list->empty());
  // Relies on the newest pipeline coming first, as the second push does again below.
  const std::int64_t pid = (*list)[0].ID;
  // A failed read counts as not finished, so the wait goes on. Finished need not mean succeeded;
  // the status is compared separately.
  auto finished = [&] {
    auto p = store::PipelineByID(*site.db, Ctx(), repo.ID, pid);
    return p && store::PipelineFinished(p->Status);
  };
  ASSERT_TRUE(testing::WaitFor(finished, std::chrono::minutes(4))) << site.server->Out();
  std::map<std::string, store::Job> jobs;
  for (auto& j : store::JobsByPipeline(*site.db, Ctx(), pid).value_or(std::vector<store::Job>{}))
    jobs[j.Name] = j;
  auto p = store::PipelineByID(*site.db, Ctx(), repo.ID, pid);
  EXPECT_EQ(p->Status, store::PipelineStatus::kSuccess)
      << jobs["build"].Log << jobs["check"].Log << site.server->Out();
  for (const auto& name : {"build", "check"}) {
    // The built-in runner is enabled too, so success alone would not show who ran the job.
    EXPECT_EQ(store::JobRunOf(*site.db, Ctx(), jobs[name].ID).RunnerName, "box") << name;
  }
  EXPECT_THAT(jobs["build"].Log, HasSubstr("token is [MASKED]"));
  EXPECT_THAT(jobs["build"].Log, Not(HasSubstr("s3cr3t-runner-token")));
  // Only the build job writes this text and the check job just prints the file, so finding it here
  // proves the transfer.
  EXPECT_THAT(jobs["check"].Log, HasSubstr("built on the runner")) << "the artifact came along";

  // A slow job; the runner is revoked while it runs.
  work.Write("wend-ci-cd.yml", kSlowFile);
  work.Commit("slow", 1'700'000'100);
  pushed = site.Git({"push", site.URL(repo, "ann", site.Token(ann)), "main"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  ASSERT_TRUE(site.PushesProcessed());
  list = store::ListPipelines(*site.db, Ctx(), repo.ID);
  const std::int64_t slow_pid = (*list)[0].ID;
  ASSERT_NE(slow_pid, pid);
  // Reads the job anew on each call; while there is none, an empty Job keeps the waits polling.
  auto slowJob = [&] {
    auto js = store::JobsByPipeline(*site.db, Ctx(), slow_pid).value_or(std::vector<store::Job>{});
    return js.empty() ? store::Job{} : js[0];
  };
  // Revoking before this point could hit a job that was still waiting for a runner.
  ASSERT_TRUE(testing::WaitFor([&] { return slowJob().Log.find("started") != std::string::npos; },
                               std::chrono::minutes(2)))
      << slowJob().Log << site.server->Out();
  ASSERT_TRUE(
      store::RevokeRunner(*site.db, Ctx(), store::RunnerOwner::kUser, ann.ID, (*runner)->id()));
  EXPECT_TRUE(
      testing::WaitFor([&] { return (*runner)->Unauthorized() > 0; }, std::chrono::seconds(30)))
      << "the next call is refused";
  // A refused runner can no longer report an end, so this status has to come from the server.
  ASSERT_TRUE(testing::WaitFor([&] { return slowJob().Status == store::JobStatus::kFailed; },
                               std::chrono::seconds(60)))
      << site.server->Out();
  EXPECT_EQ(slowJob().Reason, store::JobReason::kRunnerSystemFailure);
  EXPECT_THAT(slowJob().Log, HasSubstr("runner was removed"));
  (*runner)->Stop();
}

}  // namespace
}  // namespace wendrix::e2e
