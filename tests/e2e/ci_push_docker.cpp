// A push over HTTP with the real git client to the real wendrix serve with CI on: the push
// starts a pipeline, the scheduling loop runs its jobs in containers on the machine's docker
// engine, and each pipeline ends with the status its jobs earn; one that waits for a manual job
// ends once the owner plays it over the API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "docker_jobs.h"
#include "gitsite.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/secrets.h"
#include "support/dockerengine.h"

namespace wendrix::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The same file serves both branches. check prints the artifact first and then tests FAIL: on main
// the variable is not set, so `test "" != yes` passes, while on broken it is `test yes != yes`,
// which exits with 1 and fails the job after its output is already in the log.
constexpr const char* kPushPipeline = R"YAML(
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

TEST(CIPush, APushRunsItsPipelineOnTheEngine) {
  auto image = testing::EnsureBusyboxImage();
  ASSERT_TRUE(image) << image.error().Text();
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "site", "private");
  ReserveJobIDs(*site.db, repo.ID, 2'000'000'000);
  site.AddConfig("ci:\n  enabled: true\n  concurrency: 2\n");
  site.Start();

  testing::RepoBuilder work(site.dir.Sub("work"));
  work.Write("wend-ci-cd.yml", kPushPipeline);
  std::string good = work.Commit("add the pipeline", 1'700'000'000);
  // broken branches off after the good commit and gets one commit more, so main keeps the passing
  // file and one push carries a different outcome for each branch.
  work.Branch("broken");
  work.Checkout("broken");
  // The raw string ends in a newline, so "variables:" lands in the first column and becomes a
  // top-level key. The quotes keep yes a string, where a YAML reader may take the bare word for a
  // boolean.
  work.Write("wend-ci-cd.yml", std::string(kPushPipeline) + "variables:\n  FAIL: \"yes\"\n");
  std::string bad = work.Commit("break the check", 1'700'000'100);
  std::string url = site.URL(repo, "ann", site.Token(ann));
  auto pushed = site.Git({"push", url, "main", "broken"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  ASSERT_TRUE(site.PushesProcessed());

  // Both pipelines exist once the work after the push is done.
  auto list = store::ListPipelines(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(list);
  std::map<std::string, store::Pipeline> byRef;
  for (const auto& p : *list) byRef[p.Ref] = p;
  // Both refs must be present before the lookups below: operator[] on a missing key would quietly
  // insert an empty pipeline and the test would go on with its ID.
  ASSERT_TRUE(byRef.count("refs/heads/main") && byRef.count("refs/heads/broken"))
      << site.server->Out();
  EXPECT_EQ(byRef["refs/heads/main"].CommitSHA, good);
  EXPECT_EQ(byRef["refs/heads/broken"].CommitSHA, bad);
  EXPECT_EQ(byRef["refs/heads/main"].CommitTitle, "add the pipeline");

  // A failed read counts as not finished, so it costs one more round of polling and does not end
  // the wait early.
  auto finished = [&](std::int64_t id) {
    auto p = store::PipelineByID(*site.db, Ctx(), repo.ID, id);
    return p && store::PipelineFinished(p->Status);
  };
  // Both pipelines share this one deadline. Running past it raises no failure here; the status
  // checks below report it, with the server's output or the job logs.
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < end &&
         !(finished(byRef["refs/heads/main"].ID) && finished(byRef["refs/heads/broken"].ID)))
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Jobs are keyed by name. If the list can't be read the map is empty, and a lookup by name then
  // gives a default job instead of crashing.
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
  // build writes this text only to out/app.txt, and check's own script doesn't contain it, so it
  // can only come from the file carried over. It also shows that CI_COMMIT_REF_NAME holds "main"
  // and not "refs/heads/main".
  EXPECT_THAT(mj["check"].Log, HasSubstr("built by main")) << "the build's artifact reached it";
  EXPECT_THAT(mj["deploy"].Log, HasSubstr("deployed"));

  auto broken = *store::PipelineByID(*site.db, Ctx(), repo.ID, byRef["refs/heads/broken"].ID);
  EXPECT_EQ(broken.Status, store::PipelineStatus::kFailed);
  auto bj = jobsOf("refs/heads/broken");
  EXPECT_EQ(bj["build"].Status, store::JobStatus::kSuccess) << bj["build"].Log;
  EXPECT_EQ(bj["check"].Status, store::JobStatus::kFailed) << bj["check"].Log;
  // The reason sets a script that exited non-zero apart from a failure of the runner itself, which
  // would also leave the job kFailed.
  EXPECT_EQ(bj["check"].Reason, store::JobReason::kScriptFailure);
  EXPECT_THAT(bj["check"].Log, HasSubstr("built by broken"));
  EXPECT_EQ(bj["deploy"].Status, store::JobStatus::kSkipped);
}

constexpr const char* kFullPipelineFile = R"YAML(
stages: [build, test]
default:
  image: wendrix-test/busybox:1
build:
  stage: build
  services:
    - name: wendrix-test/busybox:1
      alias: web
      entrypoint: ["sh", "-c"]
      command: ["mkdir -p /www && echo service-ok > /www/index.html && exec httpd -f -p 8080 -h /www"]
  cache:
    key: deps
    paths: [deps/list.txt]
  before_script:
    - mkdir -p out deps
  script:
    - i=0; until wget -q -O out/page.html http://web:8080/; do i=$((i+1)); [ $i -lt 100 ] || exit 1; sleep 0.2; done
    - cat out/page.html
    - echo "artifact from build" > out/app.txt
    - echo "cached list" > deps/list.txt
    - echo "token is $DEPLOY_TOKEN"
  after_script:
    - echo "after build"
  artifacts:
    paths: [out/app.txt]
test:
  stage: test
  needs: [build]
  cache:
    key: deps
    paths: [deps/list.txt]
  script:
    - cat out/app.txt
    - cat deps/list.txt
deploy:
  stage: test
  when: manual
  script:
    - echo deploying
)YAML";

// A job log's texts without their time stamps.
std::vector<std::string> logTexts(const std::string& log) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(log, "\n")) {
    // Split yields an empty piece after the final newline; it is no log line.
    if (line.empty()) continue;
    std::size_t tab = line.find('\t');
    // Only the first tab is cut, so tabs in the text itself stay: "T\tsection_end:prepare:done\t5"
    // gives "section_end:prepare:done\t5". A line without a tab is kept whole.
    out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  return out;
}

// One push of a pipeline file with a service reached by its alias, a cache, an artifact, a
// need, a masked secret and a manual job: the pipeline waits on "manual" once the rest has
// passed, and ends in "success" once the owner plays the manual job over the API.
TEST(CIPush, AFullPipelineWaitsForItsManualJobAndSucceedsWhenPlayed) {
  auto image = testing::EnsureBusyboxImage();
  ASSERT_TRUE(image) << image.error().Text();
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "site", "private");
  ReserveJobIDs(*site.db, repo.ID, 2'000'000'000);
  ASSERT_TRUE(store::CreateSecret(*site.db, Ctx(), store::ScopeKind::kRepo, repo.ID, "DEPLOY_TOKEN",
                                  "s3cr3t-deploy-token", false, store::SecretKind::kWriteOnly));
  site.AddConfig("ci:\n  enabled: true\n  concurrency: 2\n");
  site.Start();

  testing::RepoBuilder work(site.dir.Sub("work"));
  work.Write("wend-ci-cd.yml", kFullPipelineFile);
  std::string sha = work.Commit("add the pipeline", 1'700'000'000);
  // One token serves twice: as the credential of the git push and as the PRIVATE-TOKEN header of
  // the API call that plays the job.
  const std::string token = site.Token(ann);
  auto pushed = site.Git({"push", site.URL(repo, "ann", token), "main"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  ASSERT_TRUE(site.PushesProcessed());

  // Zero stands for "no pipeline found". The lambdas below capture pid by reference and need it
  // set.
  std::int64_t pid = 0;
  for (const auto& p :
       store::ListPipelines(*site.db, Ctx(), repo.ID).value_or(std::vector<store::Pipeline>{}))
    if (p.Ref == "refs/heads/main") pid = p.ID;
  ASSERT_NE(pid, 0) << site.server->Out();
  // A failed read gives kUnknown, which is neither of the two statuses waited for below.
  auto status = [&] {
    auto p = store::PipelineByID(*site.db, Ctx(), repo.ID, pid);
    return p ? p->Status : store::PipelineStatus::kUnknown;
  };
  auto jobs = [&] {
    std::map<std::string, store::Job> out;
    for (auto& j : store::JobsByPipeline(*site.db, Ctx(), pid).value_or(std::vector<store::Job>{}))
      out[j.Name] = j;
    return out;
  };
  // Polls until the pipeline's status is want or has finished.
  auto waitFor = [&](store::PipelineStatus want) {
    // Stopping at a finished status lets a pipeline that fails early end the wait at once instead
    // of after three minutes. The second call may start while the status still reads kManual, so
    // it relies on PipelineFinished being false for that status. The caller must compare the
    // result, as a timeout returns whatever status holds then.
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < end && status() != want &&
           !store::PipelineFinished(status()))
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return status();
  };

  ASSERT_EQ(waitFor(store::PipelineStatus::kManual), store::PipelineStatus::kManual)
      << site.server->Out();
  // This is a snapshot; it has to be read again after the manual job is played.
  auto j = jobs();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j["build"].Status, store::JobStatus::kSuccess) << j["build"].Log;
  EXPECT_EQ(j["test"].Status, store::JobStatus::kSuccess) << j["test"].Log;
  EXPECT_EQ(j["deploy"].Status, store::JobStatus::kManual);
  EXPECT_EQ(j["build"].CommitSHA, sha);
  // Equal times pass, since test may start in the same second in which build finished.
  EXPECT_GE(base::Unix(j["test"].StartedAt), base::Unix(j["build"].FinishedAt))
      << "the needing job waited for its need";

  auto build = logTexts(j["build"].Log);
  // front() on an empty vector is undefined, so an empty log must stop the test here.
  ASSERT_FALSE(build.empty());
  EXPECT_EQ(build.front(), "section_start:prepare:Preparing the docker executor");
  // The prefixes end in the tab that logTexts leaves in place; what follows it differs per run,
  // hence StartsWith.
  for (const char* end :
       {"section_end:prepare:done\t", "section_end:before:Preparing environment\t",
        "section_end:script:Running script\t", "section_end:after:After script\t"})
    EXPECT_THAT(build, Contains(StartsWith(end))) << j["build"].Log;
  // Contains with a plain string compares whole lines, so a line that merely echoes a command
  // holding the text doesn't count.
  EXPECT_THAT(build, Contains("service-ok")) << "the service answered by its alias";
  // An unset variable would have printed "token is " with nothing after it, so this line shows
  // both that the job received the secret and that the log hides it.
  EXPECT_THAT(build, Contains("token is [MASKED]"));
  EXPECT_THAT(build, Contains("after build"));
  for (auto& [name, job] : j) EXPECT_THAT(job.Log, Not(HasSubstr("s3cr3t-deploy-token"))) << name;
  auto test = logTexts(j["test"].Log);
  EXPECT_THAT(test, Contains("artifact from build")) << j["test"].Log;
  EXPECT_THAT(test, Contains("cached list")) << "the cache was restored";

  // The owner plays the manual job over the API.
  auto played = Curl(site.URL("/api/v1/projects/ann/site/pipelines/" + std::to_string(pid) +
                              "/jobs/" + std::to_string(j["deploy"].ID) + "/play"),
                     {"-X", "POST", "-H", "PRIVATE-TOKEN: " + token});
  // Without an accepted play the pipeline would stay on manual and the wait below would run its
  // full three minutes.
  ASSERT_EQ(played.code, 200) << played.body;
  EXPECT_THAT(played.body, HasSubstr("\"name\":\"deploy\""));

  EXPECT_EQ(waitFor(store::PipelineStatus::kSuccess), store::PipelineStatus::kSuccess)
      << site.server->Out();
  j = jobs();
  EXPECT_EQ(j["deploy"].Status, store::JobStatus::kSuccess) << j["deploy"].Log;
  EXPECT_THAT(logTexts(j["deploy"].Log), Contains("deploying"));
}

}  // namespace
}  // namespace wendrix::e2e
