// A push over HTTP with the real git client to the real wendrix serve with CI on: the push
// starts a pipeline, the scheduling loop runs its jobs in containers on the machine's docker
// engine, and each pipeline ends with the status its jobs earn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "gitsite.h"
#include "store/jobs.h"
#include "store/pipelines.h"
#include "support/dockerengine.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* kPipelineFile = R"YAML(
stages: [build, test, deploy]
default:
  image: wendrix-test/busybox:1
build:
  stage: build
  script:
    - mkdir -p out
    - echo "built by $CI_COMMIT_REF_NAME" > out/app.txt
  artifacts:
    paths: [out/app.txt]
check:
  stage: test
  script:
    - cat out/app.txt
    - test "$FAIL" != yes
deploy:
  stage: deploy
  script:
    - echo deployed
)YAML";

// Job ids of this test alone: the engine is shared with other tests, whose containers are
// named after their job ids too. A finished placeholder job takes a random high id; the
// database numbers later jobs after it.
void reserveJobIDs(store::Store& db, std::int64_t repo_id) {
  std::random_device rd;
  std::int64_t id = 2'000'000'000 + static_cast<std::int64_t>(rd() % 1'000'000) * 1000;
  store::NewJob placeholder;
  placeholder.Name = "placeholder";
  placeholder.Stage = "x";
  auto p = store::CreatePipeline(db, Ctx(), repo_id, "0000", "refs/heads/none", "push", "ann",
                                 "placeholder", {placeholder});
  ASSERT_TRUE(p) << p.error().Text();
  auto moved =
      db.Exec(Ctx(), "UPDATE jobs SET id = ?, status = 'success' WHERE pipeline_id = ?", {id, *p});
  ASSERT_TRUE(moved) << moved.error().Text();
  ASSERT_TRUE(db.Exec(Ctx(), "UPDATE pipelines SET status = 'success' WHERE id = ?", {*p}));
}

TEST(CIPush, APushRunsItsPipelineOnTheEngine) {
  auto image = testing::EnsureBusyboxImage();
  ASSERT_TRUE(image) << image.error().Text();
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "site", "private");
  reserveJobIDs(*site.db, repo.ID);
  site.AddConfig("ci:\n  enabled: true\n  concurrency: 2\n");
  site.Start();

  testing::RepoBuilder work(site.dir.Sub("work"));
  work.Write("wend-ci-cd.yml", kPipelineFile);
  std::string good = work.Commit("add the pipeline", 1'700'000'000);
  work.Branch("broken");
  work.Checkout("broken");
  work.Write("wend-ci-cd.yml", std::string(kPipelineFile) + "variables:\n  FAIL: \"yes\"\n");
  std::string bad = work.Commit("break the check", 1'700'000'100);
  std::string url = site.URL(repo, "ann", site.Token(ann));
  auto pushed = site.Git({"push", url, "main", "broken"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();

  // Both pipelines exist once the push has answered.
  auto list = store::ListPipelines(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(list);
  std::map<std::string, store::Pipeline> byRef;
  for (const auto& p : *list) byRef[p.Ref] = p;
  ASSERT_TRUE(byRef.count("refs/heads/main") && byRef.count("refs/heads/broken"))
      << site.server->Out();
  EXPECT_EQ(byRef["refs/heads/main"].CommitSHA, good);
  EXPECT_EQ(byRef["refs/heads/broken"].CommitSHA, bad);
  EXPECT_EQ(byRef["refs/heads/main"].CommitTitle, "add the pipeline");

  auto finished = [&](std::int64_t id) {
    auto p = store::PipelineByID(*site.db, Ctx(), repo.ID, id);
    return p && store::PipelineFinished(p->Status);
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < end &&
         !(finished(byRef["refs/heads/main"].ID) && finished(byRef["refs/heads/broken"].ID)))
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto jobsOf = [&](const std::string& ref) {
    std::map<std::string, store::Job> out;
    for (auto& j :
         store::JobsByPipeline(*site.db, Ctx(), byRef[ref].ID).value_or(std::vector<store::Job>{}))
      out[j.Name] = j;
    return out;
  };
  auto main = *store::PipelineByID(*site.db, Ctx(), repo.ID, byRef["refs/heads/main"].ID);
  EXPECT_EQ(main.Status, store::PipelineStatus::kSuccess) << site.server->Out();
  auto mj = jobsOf("refs/heads/main");
  for (const auto& name : {"build", "check", "deploy"})
    EXPECT_EQ(mj[name].Status, store::JobStatus::kSuccess) << name << "\n" << mj[name].Log;
  EXPECT_THAT(mj["check"].Log, HasSubstr("built by main")) << "the build's artifact reached it";
  EXPECT_THAT(mj["deploy"].Log, HasSubstr("deployed"));

  auto broken = *store::PipelineByID(*site.db, Ctx(), repo.ID, byRef["refs/heads/broken"].ID);
  EXPECT_EQ(broken.Status, store::PipelineStatus::kFailed);
  auto bj = jobsOf("refs/heads/broken");
  EXPECT_EQ(bj["build"].Status, store::JobStatus::kSuccess) << bj["build"].Log;
  EXPECT_EQ(bj["check"].Status, store::JobStatus::kFailed) << bj["check"].Log;
  EXPECT_EQ(bj["check"].Reason, store::JobReason::kScriptFailure);
  EXPECT_THAT(bj["check"].Log, HasSubstr("built by broken"));
  EXPECT_EQ(bj["deploy"].Status, store::JobStatus::kSkipped);
}

}  // namespace
}  // namespace wendrix::e2e
