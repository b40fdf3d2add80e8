// A second wendrix serve started on the state folder of a running one, while a job of the
// first runs on the machine's docker engine: the second stops at once with a message naming
// the folder, before the start-up's recovery could take the running job for a dead server's
// leftover; the job runs on and succeeds. A copy of the state folder, with the same
// installation id, stops likewise while its original runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "docker_jobs.h"
#include "gitsite.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "support/dockerengine.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;

// The job waits for the file "go" in its workspace, which the test writes.
constexpr const char* kLockPipeline = R"YAML(
default:
  image: wendrix-test/busybox:1
long:
  script:
    - echo started
    - while [ ! -f go ]; do sleep 0.2; done
    - echo finished
)YAML";

TEST(ServeLock, ASecondServeLeavesTheRunningServersJobAlone) {
  auto image = testing::EnsureBusyboxImage();
  ASSERT_TRUE(image) << image.error().Text();
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "site", "private");
  ReserveJobIDs(*site.db, repo.ID, 5'000'000'000);
  site.AddConfig("ci:\n  enabled: true\n");
  site.Start();

  testing::RepoBuilder work(site.dir.Sub("work"));
  work.Write("wend-ci-cd.yml", kLockPipeline);
  work.Commit("a job that waits", 1'700'000'000);
  auto pushed = site.Git({"push", site.URL(repo, "ann", site.Token(ann)), "main"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  ASSERT_TRUE(site.PushesProcessed());
  auto pipelines = store::ListPipelines(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(pipelines && pipelines->size() == 2u) << site.server->Out();
  const store::Pipeline pipeline =
      pipelines->front().Ref == "refs/heads/main" ? pipelines->front() : pipelines->back();
  auto job = [&] {
    auto jobs = store::JobsByPipeline(*site.db, Ctx(), pipeline.ID);
    return jobs && jobs->size() == 1u ? jobs->front() : store::Job{};
  };
  ASSERT_TRUE(testing::WaitFor([&] { return base::Contains(job().Log, "started\n"); },
                               std::chrono::minutes(3)))
      << job().Log << site.server->Out();
  // The job's container carries the installation's id before the job's.
  const std::string install =
      base::Trim(base::ReadFile(site.state() + "/instance_id").value_or(""));
  ASSERT_FALSE(install.empty());
  const std::string container = "wendrix-job-" + install + "-" + std::to_string(job().ID);

  // The same configuration again, as a second "scripts/dev run" would start it.
  auto second = testing::Running::Start(
      {testing::WendrixBinary(), "serve", "--config", site.config}, base::Env::FromProcess());
  ASSERT_TRUE(second);
  auto exit = second->WaitExit(std::chrono::seconds(60));
  ASSERT_TRUE(exit) << "the second serve runs on";
  EXPECT_EQ(exit->exit_code, 1);
  EXPECT_THAT(second->Err(), HasSubstr("de state-map " + site.state() + " is in gebruik"));
  EXPECT_EQ(second->Out(), "") << "no recovery, no log";
  EXPECT_EQ(job().Status, store::JobStatus::kRunning);
  auto running = testing::Docker({"ps", "-q", "--filter", "name=^" + container + "$"});
  ASSERT_TRUE(running) << running.error().Text();
  EXPECT_NE(base::Trim(*running), "") << "the job's container is still there";

  // Released, the job ends as it would have.
  const std::string folder = site.storage() + "/work/" + std::to_string(pipeline.ID);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("long")) {
      ASSERT_TRUE(base::WriteFileAtomic(entry.path().string() + "/go", "", 0644));
    }
  }
  ASSERT_TRUE(testing::WaitFor([&] { return job().Status == store::JobStatus::kSuccess; },
                               std::chrono::minutes(2)))
      << job().Log << site.server->Out();
  EXPECT_THAT(job().Log, HasSubstr("finished\n"));
}

// A copy of a running installation's state folder brings the installation's id along: started
// beside it, the copy stops at once with a message naming its own state folder, before it could
// run jobs under the running installation's container and network names. With an id of its
// own it starts.
TEST(ServeLock, ACopiedStateFolderStopsWhileItsOriginalRuns) {
  GitSite original, copy;
  original.AddConfig("ci:\n  enabled: true\n");
  copy.AddConfig("ci:\n  enabled: true\n");
  original.Start();
  const std::string id = base::Trim(base::ReadFile(original.state() + "/instance_id").value_or(""));
  ASSERT_EQ(id.size(), 32u);
  const std::string copied = copy.state() + "/instance_id";
  ASSERT_TRUE(base::WriteFileAtomic(copied, id + "\n", 0600));

  auto second = testing::Running::Start(
      {testing::WendrixBinary(), "serve", "--config", copy.config}, base::Env::FromProcess());
  ASSERT_TRUE(second);
  auto exit = second->WaitExit(std::chrono::seconds(60));
  ASSERT_TRUE(exit) << "the copy runs beside its original";
  EXPECT_EQ(exit->exit_code, 1);
  EXPECT_THAT(second->Err(), HasSubstr("de state-map " + copy.state() + " "));
  EXPECT_THAT(second->Err(), HasSubstr("verwijder " + copied));
  EXPECT_EQ(base::ReadFile(copied).value_or(""), id + "\n") << "the copy's id is unchanged";

  ASSERT_TRUE(base::RemoveAll(copied));
  copy.Start();
  const std::string own = base::Trim(base::ReadFile(copied).value_or(""));
  EXPECT_EQ(own.size(), 32u);
  EXPECT_NE(own, id);
}

}  // namespace
}  // namespace wendrix::e2e
