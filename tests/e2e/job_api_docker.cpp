// Jobs of the built-in runner reach the server's API when its base URL is on 127.0.0.1 (the
// development setup), which inside a container on a bridge network would be the container
// itself: a job on the default bridge and a job with a service, on a network of its own, read
// their project through the API with the job token, and their workspace's remote points where
// they reach the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docker_jobs.h"
#include "gitsite.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "support/dockerengine.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kJobAPIPipeline = R"YAML(
default:
  image: wendrix-test/busybox:1
.read:
  script:
    - echo "api=$CI_API_URL"
    - grep 'url = ' .git/config
    - 'wget -q -O - --header "Authorization: Bearer $CI_JOB_TOKEN" "$CI_API_URL/projects/$CI_PROJECT_PATH"'
    - echo
plain:
  extends: .read
beside-a-service:
  extends: .read
  services:
    - name: wendrix-test/busybox:1
      alias: helper
      entrypoint: ["sh", "-c"]
      command: ["exec sleep 600"]
)YAML";

TEST(JobAPI, JobsReachTheAPIOfAServerOnLoopback) {
  auto image = testing::EnsureBusyboxImage();
  ASSERT_TRUE(image) << image.error().Text();
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "site", "private");
  ReserveJobIDs(*site.db, repo.ID, 6'000'000'000);
  site.AddConfig("ci:\n  enabled: true\n  concurrency: 2\n");
  site.Start();

  testing::RepoBuilder work(site.dir.Sub("work"));
  work.Write("wend-ci-cd.yml", kJobAPIPipeline);
  work.Commit("jobs that read the API", 1'700'000'000);
  auto pushed = site.Git({"push", site.URL(repo, "ann", site.Token(ann)), "main"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  ASSERT_TRUE(site.PushesProcessed());
  auto pipelines = store::ListPipelines(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(pipelines && pipelines->size() == 2u) << site.server->Out();
  const std::int64_t pid =
      pipelines->front().Ref == "refs/heads/main" ? pipelines->front().ID : pipelines->back().ID;
  auto jobs = [&] {
    return store::JobsByPipeline(*site.db, Ctx(), pid).value_or(std::vector<store::Job>{});
  };
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto p = store::PipelineByID(*site.db, Ctx(), repo.ID, pid);
        return p && store::PipelineFinished(p->Status);
      },
      std::chrono::minutes(3)))
      <<
      [&] {
        std::string all;
        for (const store::Job& j : jobs())
          all += j.Name + " " + std::string(store::JobStatusText(j.Status)) + ":\n" + j.Log + "\n";
        return all;
      }()
      << site.server->Out();

  const std::string port = ":" + std::to_string(site.port);
  ASSERT_EQ(jobs().size(), 2u);
  for (const store::Job& j : jobs()) {
    EXPECT_EQ(j.Status, store::JobStatus::kSuccess) << j.Name << "\n" << j.Log;
    EXPECT_THAT(j.Log, HasSubstr("\"name\":\"site\"")) << j.Name << ": the API answered";
    EXPECT_THAT(j.Log, HasSubstr(port + "/api/v1\n")) << j.Name;
    EXPECT_THAT(j.Log, HasSubstr(port + "/ann/site.git\n")) << j.Name << ": the remote";
    EXPECT_THAT(j.Log, Not(HasSubstr("127.0.0.1"))) << j.Name;
  }
  EXPECT_THAT(site.server->Out(),
              HasSubstr("msg=\"jobs bereiken de server via de docker-bridge\""));

  // The bridge listener is for tokens: a browser session counts for nothing there and the
  // sign-in is not served, so no container signs in through it.
  const std::string out = site.server->Out();
  const std::size_t at = out.find("base=http://");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string bridge = out.substr(at + 5, out.find_first_of(" \n\"", at + 5) - at - 5);
  const WebSession session = SessionOf(site, ann);
  EXPECT_EQ(Curl(site.URL("/ann/site"), {"-b", session.cookie}).code, 200);
  EXPECT_EQ(Curl(bridge + "/ann/site", {"-b", session.cookie}).code, 404) << bridge;
  EXPECT_EQ(Curl(bridge + "/login").code, 404) << bridge;
}

}  // namespace
}  // namespace wendrix::e2e
