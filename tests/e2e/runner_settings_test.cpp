// The real wendrix serve with CI on and a saved settings file for its built-in runner: the
// settings apply at start (the Dockerfile of the runner's own preset is written below the
// storage path), and a file that cannot be read is logged while the server starts all the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitsite.h"
#include "store/ci/job_runs.h"
#include "store/ci/pipelines.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// CI on, with a docker program that does nothing, so no job could reach a real engine.
constexpr const char* kCI = "ci:\n  enabled: true\n  docker_binary: /bin/false\n";

TEST(RunnerSettingsAtStart, TheSavedSettingsApply) {
  GitSite site;
  site.AddConfig(kCI);
  ASSERT_TRUE(base::WriteFileAtomic(site.state() + "/runner-settings.json",
                                    R"({"name": "Nightly box", "paused": true, "presets": [
          {"name": "team/tools", "dockerfile": "FROM alpine:3.20\nRUN apk add make"}]})",
                                    0600));
  site.Start();
  EXPECT_EQ(base::ReadFile(site.storage() + "/runner/presets/team__tools/Dockerfile").value_or(""),
            "FROM alpine:3.20\nRUN apk add make\n");
  EXPECT_THAT(site.server->Out(), Not(HasSubstr("runner-instellingen")));
  EXPECT_THAT(site.server->Out(), Not(HasSubstr("level=ERROR")));
}

TEST(RunnerSettingsAtStart, TheLoopTakesJobsUnderTheSavedName) {
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "site", "private");
  store::NewJob job;
  job.Name = "build";
  job.Stage = "build";
  job.Image = "alpine:3.20";
  job.Script = "true";
  auto p = store::OpenPipeline(*site.db, Ctx(), {repo.ID, "c1", "refs/heads/main", "push", 0, ""},
                               "ann", "one", {job});
  ASSERT_TRUE(p) << p.error().Text();
  auto id = (*store::JobsByPipeline(*site.db, Ctx(), p->ID))[0].ID;
  site.AddConfig(kCI);
  ASSERT_TRUE(base::WriteFileAtomic(site.state() + "/runner-settings.json",
                                    R"({"name": "Nightly box", "concurrency": 2})", 0600));
  site.Start();
  EXPECT_TRUE(testing::WaitFor([&] {
    return store::JobRunOf(*site.db, Ctx(), id).RunnerName == "Nightly box";
  })) << "the job's runner: "
      << store::JobRunOf(*site.db, Ctx(), id).RunnerName;
}

TEST(RunnerSettingsAtStart, AnUnreadableFileIsLoggedAndTheServerStarts) {
  GitSite site;
  site.AddConfig(kCI);
  ASSERT_TRUE(
      base::WriteFileAtomic(site.state() + "/runner-settings.json", R"({"paused": tru)", 0600));
  site.Start();
  EXPECT_THAT(site.server->Out(), HasSubstr("level=ERROR msg=runner-instellingen err="));
  EXPECT_THAT(site.server->Out(), HasSubstr("runner-settings.json"));
  EXPECT_EQ(Curl(site.URL("/healthz")).code, 200) << "the site serves";
}

}  // namespace
}  // namespace wendrix::e2e
