// Two installations of wendrix serve on one docker engine, whose jobs have the same id: each
// job runs in containers and on a network of its own installation, and neither installation's
// run or clean-up touches the other's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "docker_jobs.h"
#include "gitsite.h"
#include "store/ci/job_tokens.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "support/dockerengine.h"

namespace wendrix::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// A job beside a service, on the service's network; it writes its line, then sleeps as long
// as the file says.
std::string pipelineFile(const std::string& line, int seconds) {
  return "default:\n  image: wendrix-test/busybox:1\njob:\n  services:\n"
         "    - name: wendrix-test/busybox:1\n      alias: web\n"
         "      entrypoint: [\"sh\", \"-c\"]\n      command: [\"exec sleep 600\"]\n"
         "  script:\n    - echo " +
         line + "\n    - sleep " + std::to_string(seconds) + "\n";
}

// The names of the containers and networks on the engine that carry the installation's label.
std::vector<std::string> objectsOf(const std::string& install) {
  std::vector<std::string> out;
  const std::string filter = "label=wendrix.install=" + install;
  for (const auto& args :
       {std::vector<std::string>{"ps", "-a", "--filter", filter, "--format", "{{.Names}}"},
        std::vector<std::string>{"network", "ls", "--filter", filter, "--format", "{{.Name}}"}}) {
    auto listed = testing::Docker(args);
    EXPECT_TRUE(listed) << listed.error().Text();
    for (auto& name : base::Fields(listed.value_or(""))) out.push_back(name);
  }
  return out;
}

// Removes what the installation left on the engine (its running job outlives its server).
void removeObjectsOf(const std::string& install) {
  const std::string filter = "label=wendrix.install=" + install;
  auto ids = testing::Docker({"ps", "-aq", "--filter", filter});
  for (auto& id : base::Fields(ids.value_or(""))) (void)testing::Docker({"rm", "-f", id});
  auto nets = testing::Docker({"network", "ls", "-q", "--filter", filter});
  for (auto& id : base::Fields(nets.value_or(""))) (void)testing::Docker({"network", "rm", id});
}

struct Install {
  GitSite site;
  store::User owner;
  store::Repo repo;
  std::string path;  // The state folder: the label of its objects.

  // Pushes the pipeline file; the id of the push's one job.
  std::int64_t Push(const std::string& file) {
    testing::RepoBuilder work(site.dir.Sub("work"));
    work.Write("wend-ci-cd.yml", file);
    work.Commit("ci", 1'700'000'000);
    auto pushed =
        site.Git({"push", site.URL(repo, owner.Username, site.Token(owner)), "main"}, work.work());
    EXPECT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
    EXPECT_TRUE(site.PushesProcessed());
    auto pipelines = store::ListPipelines(*site.db, Ctx(), repo.ID);
    for (const auto& p : pipelines.value_or(std::vector<store::Pipeline>{})) {
      if (p.Ref != "refs/heads/main") continue;
      auto jobs = store::JobsByPipeline(*site.db, Ctx(), p.ID);
      if (jobs && jobs->size() == 1u) return jobs->front().ID;
    }
    ADD_FAILURE() << "no pipeline for the push" << site.server->Out();
    return 0;
  }
  store::Job Job(std::int64_t id) {
    auto j = store::JobByID(*site.db, Ctx(), repo.ID, id);
    return j.value_or(store::Job{});
  }
  // The installation's id, as its state folder holds it.
  std::string ID() {
    return base::Trim(base::ReadFile(site.state() + "/instance_id").value_or(""));
  }
};

TEST(CITwoInstallations, JobsWithTheSameIdKeepToTheirOwnInstallation) {
  auto image = testing::EnsureBusyboxImage();
  ASSERT_TRUE(image) << image.error().Text();
  std::random_device rd;
  // Both databases number their next job after this one.
  const std::int64_t before = 1'900'000'000 + static_cast<std::int64_t>(rd() % 1'000'000) * 1000;
  Install a, b;
  for (Install* in : {&a, &b}) {
    in->owner = in->site.User("ann");
    in->repo = in->site.Repo(in->owner, "site", "private");
    ReserveJobID(*in->site.db, in->repo.ID, before);
    in->site.AddConfig("ci:\n  enabled: true\n");
    in->path = base::AbsPath(in->site.state());
  }

  a.site.Start();
  const std::int64_t id = a.Push(pipelineFile("first-started", 600));
  ASSERT_TRUE(testing::WaitFor([&] { return base::Contains(a.Job(id).Log, "first-started\n"); },
                               std::chrono::minutes(3)))
      << a.Job(id).Log << a.site.server->Out();
  const std::string aid = a.ID();
  ASSERT_EQ(aid.size(), 32u);
  const std::string n = aid + "-" + std::to_string(id);
  EXPECT_THAT(objectsOf(a.path),
              UnorderedElementsAre("wendrix-job-" + n, "wendrix-svc-" + n + "-0", "wendrix-" + n));

  // The second installation starts (its clean-up runs) and runs a job of the same id.
  b.site.Start();
  ASSERT_EQ(b.Push(pipelineFile("second-ran", 0)), id);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto s = b.Job(id).Status;
        return s == store::JobStatus::kSuccess || s == store::JobStatus::kFailed;
      },
      std::chrono::minutes(3)))
      << b.Job(id).Log << b.site.server->Out();
  store::Job second = b.Job(id);
  EXPECT_EQ(second.Status, store::JobStatus::kSuccess) << second.Log;
  EXPECT_THAT(second.Log, HasSubstr("second-ran\n"));
  EXPECT_NE(b.ID(), aid);
  EXPECT_TRUE(testing::WaitFor([&] { return objectsOf(b.path).empty(); }))
      << "the second installation removed its own";

  // The first installation's job still runs in its containers, on its network.
  EXPECT_EQ(a.Job(id).Status, store::JobStatus::kRunning) << a.Job(id).Log;
  EXPECT_THAT(objectsOf(a.path),
              UnorderedElementsAre("wendrix-job-" + n, "wendrix-svc-" + n + "-0", "wendrix-" + n));
  auto running =
      testing::Docker({"ps", "--filter", "name=wendrix-job-" + n, "--format", "{{.Names}}"});
  EXPECT_THAT(base::Fields(running.value_or("")), Contains("wendrix-job-" + n));

  removeObjectsOf(a.path);
  removeObjectsOf(b.path);
}

}  // namespace
}  // namespace wendrix::e2e
