// The real wendrix serve killed with SIGKILL while a job and its service run on the machine's
// docker engine: the containers and the job's network outlive the process, and the next start
// removes them before it marks the job failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include "docker_jobs.h"
#include "gitsite.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "support/dockerengine.h"

namespace wendrix::e2e {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kKillPipeline = R"YAML(
default:
  image: wendrix-test/busybox:1
long:
  services:
    - name: wendrix-test/busybox:1
      alias: web
      entrypoint: ["sh", "-c"]
      command: ["exec sleep 600"]
  script:
    - echo started
    - sleep 600
)YAML";

// The containers and networks on the engine that carry the job's labels.
std::vector<std::string> jobObjects(const std::string& install, std::int64_t job) {
  std::vector<std::string> out;
  const std::vector<std::string> filters = {"--filter", "label=wendrix.install=" + install,
                                            "--filter", "label=wendrix.job=" + std::to_string(job)};
  std::vector<std::string> ps = {"ps", "-a", "--format", "{{.Names}}"};
  std::vector<std::string> nets = {"network", "ls", "--format", "{{.Name}}"};
  ps.insert(ps.end(), filters.begin(), filters.end());
  nets.insert(nets.end(), filters.begin(), filters.end());
  for (const auto& args : {ps, nets}) {
    auto listed = testing::Docker(args);
    EXPECT_TRUE(listed) << listed.error().Text();
    for (auto& name : base::Fields(listed.value_or(""))) out.push_back(name);
  }
  return out;
}

TEST(CIKill, TheNextStartRemovesTheContainersAKilledServerLeft) {
  auto image = testing::EnsureBusyboxImage();
  ASSERT_TRUE(image) << image.error().Text();
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "site", "private");
  ReserveJobIDs(*site.db, repo.ID, 2'100'000'000);
  site.AddConfig("ci:\n  enabled: true\n");
  site.Start();
  const std::string install = base::AbsPath(site.state());

  testing::RepoBuilder work(site.dir.Sub("work"));
  work.Write("wend-ci-cd.yml", kKillPipeline);
  work.Commit("a long job", 1'700'000'000);
  auto pushed = site.Git({"push", site.URL(repo, "ann", site.Token(ann)), "main"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  ASSERT_TRUE(site.PushesProcessed());
  auto pipelines = store::ListPipelines(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(pipelines && pipelines->size() == 2u) << site.server->Out();
  std::int64_t pid =
      pipelines->front().Ref == "refs/heads/main" ? pipelines->front().ID : pipelines->back().ID;
  auto job = [&] {
    auto jobs = store::JobsByPipeline(*site.db, Ctx(), pid);
    return jobs && jobs->size() == 1u ? jobs->front() : store::Job{};
  };

  // Killed once the job's script runs beside its service.
  ASSERT_TRUE(testing::WaitFor([&] { return base::Contains(job().Log, "started\n"); },
                               std::chrono::minutes(3)))
      << job().Log << site.server->Out();
  const std::int64_t id = job().ID;
  ASSERT_THAT(jobObjects(install, id), SizeIs(3)) << "the job, its service and their network";
  site.server->Signal(SIGKILL);
  ASSERT_TRUE(site.server->WaitExit(std::chrono::seconds(30)));
  EXPECT_THAT(jobObjects(install, id), SizeIs(3)) << "they outlive the process";
  EXPECT_EQ(job().Status, store::JobStatus::kRunning);

  // The listener answers only after the start's clean-up.
  site.Start();
  EXPECT_THAT(jobObjects(install, id), IsEmpty()) << site.server->Out();
  store::Job after = job();
  EXPECT_EQ(after.Status, store::JobStatus::kFailed);
  EXPECT_EQ(after.Reason, store::JobReason::kRunnerSystemFailure);
}

}  // namespace
}  // namespace wendrix::e2e
