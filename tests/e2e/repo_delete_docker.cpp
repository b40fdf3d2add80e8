// Deleting a repository stops its jobs on the machine's docker engine: the running job's
// container goes at once, its place on the built-in runner is taken up by another repository's
// job that waited for it, and nothing about the deleted repository's jobs is logged as an error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "docker_jobs.h"
#include "gitsite.h"
#include "store/ci/job_tokens.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "support/dockerengine.h"

namespace wendrix::e2e {
namespace {

constexpr const char* kDoomedPipeline = R"YAML(
default:
  image: wendrix-test/busybox:1
long:
  script:
    - echo started
    - sleep 600
)YAML";

constexpr const char* kWaitingPipeline = R"YAML(
default:
  image: wendrix-test/busybox:1
quick:
  script: [echo quick]
)YAML";

// The containers on the engine that carry the job's labels.
std::vector<std::string> containersOfJob(const std::string& install, std::int64_t job) {
  auto listed = testing::Docker({"ps", "-a", "--format", "{{.Names}}", "--filter",
                                 "label=wendrix.install=" + install, "--filter",
                                 "label=wendrix.job=" + std::to_string(job)});
  EXPECT_TRUE(listed) << listed.error().Text();
  return base::Fields(listed.value_or(""));
}

TEST(RepoDelete, StopsTheRunningJobAndFreesItsPlace) {
  auto image = testing::EnsureBusyboxImage();
  ASSERT_TRUE(image) << image.error().Text();
  GitSite site;
  auto ann = site.User("ann");
  auto doomed = site.Repo(ann, "doomed", "private");
  auto other = site.Repo(ann, "other", "private");
  ReserveJobIDs(*site.db, other.ID, 2'300'000'000);
  // One place: the other repository's job waits for the deleted one's.
  site.AddConfig("ci:\n  enabled: true\n  concurrency: 1\n");
  site.Start();
  const std::string install = base::AbsPath(site.state());
  const std::string token = site.Token(ann);

  // The one job of the repository's pipeline for main, once the push is processed.
  auto pushJob = [&](const store::Repo& repo, const char* file) {
    testing::RepoBuilder work(site.dir.Sub("work-" + repo.Name));
    work.Write("wend-ci-cd.yml", file);
    work.Commit("pipeline", 1'700'000'000);
    auto pushed = site.Git({"push", site.URL(repo, "ann", token), "main"}, work.work());
    EXPECT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
    EXPECT_TRUE(site.PushesProcessed()) << site.server->Out();
    for (const auto& p :
         store::ListPipelines(*site.db, Ctx(), repo.ID).value_or(std::vector<store::Pipeline>{})) {
      if (p.Ref != "refs/heads/main") continue;
      auto jobs = store::JobsByPipeline(*site.db, Ctx(), p.ID);
      if (jobs && jobs->size() == 1u) return jobs->front();
    }
    ADD_FAILURE() << "no job for " << repo.Name << "\n" << site.server->Out();
    return store::Job{};
  };
  auto reread = [&](const store::Job& j) {
    return store::JobByID(*site.db, Ctx(), j.RepoID, j.ID).value_or(store::Job{});
  };

  const store::Job longJob = pushJob(doomed, kDoomedPipeline);
  ASSERT_NE(longJob.ID, 0);
  ASSERT_TRUE(
      testing::WaitFor([&] { return reread(longJob).Log.find("started\n") != std::string::npos; },
                       std::chrono::minutes(3)))
      << reread(longJob).Log << site.server->Out();
  ASSERT_THAT(containersOfJob(install, longJob.ID), ::testing::SizeIs(1));
  const store::Job quickJob = pushJob(other, kWaitingPipeline);
  ASSERT_NE(quickJob.ID, 0);
  EXPECT_EQ(reread(quickJob).Status, store::JobStatus::kQueued) << "the one place is taken";

  auto gone = Curl(site.URL("/api/v1/projects/ann/doomed"),
                   {"-X", "DELETE", "-H", "PRIVATE-TOKEN: " + token, "--data-binary",
                    R"({"confirm": "doomed"})"});
  ASSERT_EQ(gone.code, 204) << gone.body;

  // The job's script would sleep for ten minutes more; its container goes now.
  EXPECT_TRUE(testing::WaitFor([&] { return containersOfJob(install, longJob.ID).empty(); },
                               std::chrono::minutes(1)))
      << site.server->Out();
  EXPECT_TRUE(
      testing::WaitFor([&] { return reread(quickJob).Status == store::JobStatus::kSuccess; },
                       std::chrono::minutes(3)))
      << store::JobStatusText(reread(quickJob).Status) << "\n"
      << reread(quickJob).Log << site.server->Out();
  EXPECT_FALSE(store::JobByID(*site.db, Ctx(), doomed.ID, longJob.ID));
  EXPECT_THAT(site.server->Out() + site.server->Err(),
              ::testing::Not(::testing::HasSubstr("level=ERROR")));
}

}  // namespace
}  // namespace wendrix::e2e
