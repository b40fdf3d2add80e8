// Releases published by the jobs of real pipelines, run by a separate runner of our own on the
// machine's docker engine against the real wendrix serve. The jobs call the JSON API
// themselves with their job token (the runner puts them on the host's network, so the server's
// loopback address reaches them): a branch pipeline publishes v1 with a new tag at an
// abbreviated commit, a tag pipeline publishes for the tag that was pushed, and the refusals
// that matter end to end (a developer's pipeline and a protected tag, a pipeline of another
// tag, a developer's tag pipeline) change nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "docker_jobs.h"
#include "gitsite.h"
#include "store/ci/job_runs.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/ci/runners.h"
#include "store/patterns.h"
#include "store/releases.h"
#include "support/dockerengine.h"
#include "support/runner_double.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kReleasePipeline = R"YAML(
stages: [build, publish]
default:
  image: wendrix-test/busybox:1
build:
  stage: build
  script:
    - mkdir -p dist
    - echo "app of $CI_COMMIT_SHA" > dist/app.tar.gz
    - echo "notes of $CI_COMMIT_REF_NAME" > dist/notes.txt
  artifacts:
    paths: [dist/app.tar.gz, dist/notes.txt]
release:
  stage: publish
  only: [branches]
  script:
    - sh ci/release.sh
tagged:
  stage: publish
  only: ['/^(v2|d1)$/']
  script:
    - sh ci/tagged.sh
)YAML";

// One POST with the job's token; the line "answer LABEL STATUS BODY" is what the test reads
// (busybox wget keeps the body of a success only).
constexpr const char* kCall = R"SH(
rm -f answer.json headers.txt
wget -S -O answer.json --header "Authorization: Bearer $CI_JOB_TOKEN" \
  --header "Content-Type: application/json" --post-data "$3" "$CI_API_URL$2" 2>headers.txt
status=$(grep -o 'HTTP/1\.[01] [0-9]*' headers.txt | tail -n 1 | cut -d ' ' -f 2)
echo "answer $1 $status $(cat answer.json 2>/dev/null)"
)SH";

// A branch pipeline's job publishes with a new tag: v1 from main, a protected and an
// unprotected tag from any other branch.
constexpr const char* kRelease = R"SH(
case "$CI_COMMIT_BRANCH" in
  main) tags="v1" ;;
  *) tags="rel-1 b1" ;;
esac
short=$(echo "$CI_COMMIT_SHA" | cut -c 1-7)
for tag in $tags; do
  sh ci/call.sh "new-$tag" "/repos/$CI_PROJECT_PATH/releases" \
    "{\"tag\":\"$tag\",\"commit\":\"$short\",\"assets\":[{\"job\":\"build\",\"path\":\"dist/app.tar.gz\"}]}"
done
)SH";

// A tag pipeline's job publishes for a tag: another one first, then its own (the commit in
// upper case), then its own once more.
constexpr const char* kTagged = R"SH(
upper=$(echo "$CI_COMMIT_SHA" | tr a-f A-F)
assets='[{"job":"build","path":"dist/app.tar.gz"},{"job":"build","path":"dist/notes.txt","name":"NOTES"}]'
sh ci/call.sh other "/repos/$CI_PROJECT_PATH/releases/v1/assets" "{\"commit\":\"$CI_COMMIT_SHA\"}"
sh ci/call.sh own "/repos/$CI_PROJECT_PATH/releases/$CI_COMMIT_TAG/assets" \
  "{\"commit\":\"$upper\",\"assets\":$assets}"
sh ci/call.sh again "/repos/$CI_PROJECT_PATH/releases/$CI_COMMIT_TAG/assets" \
  "{\"commit\":\"$CI_COMMIT_SHA\"}"
)SH";

// The job's "answer LABEL ..." line without the label, or empty.
std::string answerOf(const std::string& log, const std::string& label) {
  const std::string head = "answer " + label + " ";
  auto at = log.find(head);
  if (at == std::string::npos) return "";
  auto end = log.find('\n', at);
  return base::Trim(
      log.substr(at + head.size(), end == std::string::npos ? end : end - at - head.size()));
}

class ReleaseRun {
 public:
  explicit ReleaseRun(GitSite& site, const store::Repo& repo) : site_(site), repo_(repo) {}

  std::vector<store::Pipeline> Pipelines() {
    return store::ListPipelines(*site_.db, Ctx(), repo_.ID)
        .value_or(std::vector<store::Pipeline>{});
  }
  // Waits until count pipelines exist and all have finished.
  bool Finished(std::size_t count) {
    return testing::WaitFor(
        [&] {
          auto all = Pipelines();
          if (all.size() < count) return false;
          for (const auto& p : all)
            if (!store::PipelineFinished(p.Status)) return false;
          return true;
        },
        std::chrono::minutes(6));
  }
  std::optional<store::Pipeline> ByRef(const std::string& ref) {
    for (const auto& p : Pipelines())
      if (p.Ref == ref) return p;
    return std::nullopt;
  }
  std::map<std::string, store::Job> Jobs(const std::string& ref) {
    std::map<std::string, store::Job> out;
    auto p = ByRef(ref);
    if (!p) return out;
    for (auto& j :
         store::JobsByPipeline(*site_.db, Ctx(), p->ID).value_or(std::vector<store::Job>{}))
      out[j.Name] = j;
    return out;
  }

 private:
  GitSite& site_;
  store::Repo repo_;
};

TEST(SeparateRunnerRelease, JobsPublishWithANewTagAndForTheirPushedTag) {
  auto image = testing::EnsureBusyboxImage();
  ASSERT_TRUE(image) << image.error().Text();
  GitSite site;
  auto ann = site.User("ann");
  auto bob = site.User("bob");
  auto repo = site.Repo(ann, "site", "private");
  site.Member(repo, "bob", "developer");
  ReserveJobIDs(*site.db, repo.ID, 4'000'000'000);
  ASSERT_TRUE(store::AddProtectedTag(*site.db, Ctx(), repo.ID, "rel-*"));
  ASSERT_TRUE(store::SetUserRunnerPref(*site.db, Ctx(), ann.ID, "own_first"));
  // Should the built-in runner take a job after all, it too reaches the server.
  site.AddConfig("ci:\n  enabled: true\n  concurrency: 1\n  network: host\n");
  site.Start();

  auto reg =
      store::CreateRunnerRegToken(*site.db, Ctx(), store::RunnerOwner::kUser, ann.ID, ann.ID);
  ASSERT_TRUE(reg) << reg.error().Text();
  testing::TestRunner::Options opts;
  opts.base_url = site.URL("");
  opts.machine = site.dir.Sub("machine");
  opts.name = "box";
  opts.network = "host";
  auto runner = testing::TestRunner::Register(opts, *reg);
  ASSERT_TRUE(runner) << runner.error().Text();
  (*runner)->Start();
  ReleaseRun run(site, repo);

  // ann pushes main: its pipeline publishes v1 at the commit's first seven digits.
  testing::RepoBuilder work(site.dir.Sub("work"));
  work.Write("wend-ci-cd.yml", kReleasePipeline);
  work.Write("ci/call.sh", kCall);
  work.Write("ci/release.sh", kRelease);
  work.Write("ci/tagged.sh", kTagged);
  const std::string sha = work.Commit("add the pipeline", 1'700'000'000);
  const std::string short_sha = sha.substr(0, 7);
  const std::string ann_url = site.URL(repo, "ann", site.Token(ann));
  auto pushed = site.Git({"push", ann_url, "main"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  // The placeholder, main's pipeline and the pipeline of the tag v1 that publishing made.
  ASSERT_TRUE(run.Finished(3)) << site.server->Out();
  auto main_jobs = run.Jobs("refs/heads/main");
  const store::Job& release = main_jobs["release"];
  EXPECT_EQ(answerOf(release.Log, "new-v1"),
            "201 {\"commit\":\"" + short_sha + "\",\"id\":1,\"tag\":\"v1\"}")
      << release.Log << main_jobs["build"].Log << site.server->Out();
  EXPECT_EQ(store::JobRunOf(*site.db, Ctx(), release.ID).RunnerName, "box");
  auto v1 = store::ReleaseByTag(*site.db, Ctx(), repo.ID, "v1");
  ASSERT_TRUE(v1) << release.Log;
  EXPECT_EQ(v1->CommitSHA, short_sha);
  ASSERT_EQ(v1->Assets.size(), 1u);
  EXPECT_EQ(v1->Assets[0].StoragePath, site.storage() + "/releases/ann/site/v1/app.tar.gz");
  EXPECT_EQ(base::ReadFile(v1->Assets[0].StoragePath).value_or(""), "app of " + sha + "\n");
  // An annotated tag with the pipeline's actor as tagger, and a pipeline for it.
  EXPECT_EQ(
      base::Trim(site.Git({"-C", site.Bare(repo), "for-each-ref",
                           "--format=%(objecttype) %(taggername) %(*objectname)", "refs/tags/v1"})
                     .out),
      "tag ann " + sha);
  auto v1_pipeline = run.ByRef("refs/tags/v1");
  ASSERT_TRUE(v1_pipeline);
  EXPECT_EQ(v1_pipeline->CommitSHA, sha);

  // bob, a developer, pushes a branch: his pipeline may make an unprotected tag only. ann
  // pushes the annotated tag v2, bob the tag d1.
  work.Write("README.md", "feature\n");
  const std::string feature_sha = work.Commit("feature", 1'700'000'100);
  work.Tag("v2", sha, "second", 1'700'000'200);
  work.Tag("d1", sha);
  const std::string bob_url = site.URL(repo, "bob", site.Token(bob));
  pushed = site.Git({"push", bob_url, "HEAD:refs/heads/feature"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  pushed = site.Git({"push", ann_url, "refs/tags/v2"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  pushed = site.Git({"push", bob_url, "refs/tags/d1"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  const std::string v2_ref = site.Rev(repo, "refs/tags/v2");
  ASSERT_TRUE(run.Finished(7)) << site.server->Out();

  auto feature_log = run.Jobs("refs/heads/feature")["release"].Log;
  EXPECT_EQ(answerOf(feature_log, "new-rel-1"), "403") << feature_log;
  EXPECT_THAT(answerOf(feature_log, "new-b1"), StartsWith("201 ")) << feature_log;
  EXPECT_TRUE(site.Rev(repo, "refs/tags/rel-1").empty());
  EXPECT_FALSE(store::ReleaseByTag(*site.db, Ctx(), repo.ID, "rel-1"));
  EXPECT_TRUE(store::ReleaseByTag(*site.db, Ctx(), repo.ID, "b1"));
  EXPECT_EQ(base::Trim(site.Git({"-C", site.Bare(repo), "rev-parse", "refs/tags/b1^{}"}).out),
            feature_sha);

  // ann's tag pipeline publishes for v2 and for no other tag; the tag stays where it was.
  auto tagged = run.Jobs("refs/tags/v2")["tagged"];
  EXPECT_EQ(answerOf(tagged.Log, "other"), "403") << tagged.Log;
  EXPECT_EQ(answerOf(tagged.Log, "again"), "409") << tagged.Log;
  auto v2 = store::ReleaseByTag(*site.db, Ctx(), repo.ID, "v2");
  ASSERT_TRUE(v2) << tagged.Log << site.server->Out();
  EXPECT_EQ(answerOf(tagged.Log, "own"), "201 {\"commit\":\"" + sha + "\",\"id\":" +
                                             std::to_string(v2->ID) + ",\"tag\":\"v2\"}");
  EXPECT_EQ(store::JobRunOf(*site.db, Ctx(), tagged.ID).RunnerName, "box");
  EXPECT_EQ(v2->CommitSHA, sha);
  EXPECT_EQ(site.Rev(repo, "refs/tags/v2"), v2_ref);
  ASSERT_EQ(v2->Assets.size(), 2u);
  const std::string incoming = site.storage() + "/releases/.incoming/";
  const std::string folder = base::DirName(v2->Assets[0].StoragePath);
  EXPECT_THAT(folder, StartsWith(incoming + "pub-"));
  EXPECT_EQ(base::DirName(v2->Assets[1].StoragePath), folder);
  EXPECT_EQ(base::ReadFile(folder + "/app.tar.gz").value_or(""), "app of " + sha + "\n");
  EXPECT_EQ(base::ReadFile(folder + "/NOTES").value_or(""), "notes of v2\n");
  auto staged = base::ListDir(incoming);
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged, std::vector<std::string>{base::BaseName(folder)});

  // bob's tag pipeline may not publish: its actor is no maintainer.
  auto d1_log = run.Jobs("refs/tags/d1")["tagged"].Log;
  EXPECT_EQ(answerOf(d1_log, "own"), "403") << d1_log;
  EXPECT_FALSE(store::ReleaseByTag(*site.db, Ctx(), repo.ID, "d1"));

  // Publishing for a pushed tag started no pipeline: exactly the pushes' and the new tags'.
  std::multiset<std::string> refs;
  for (const auto& p : run.Pipelines()) refs.insert(p.Ref);
  EXPECT_EQ(refs, (std::multiset<std::string>{"refs/heads/none", "refs/heads/main", "refs/tags/v1",
                                              "refs/heads/feature", "refs/tags/b1", "refs/tags/v2",
                                              "refs/tags/d1"}));
  // One audit line of a publication for an existing tag.
  const std::string out = site.server->Out() + site.server->Err();
  std::size_t creates = 0;
  for (auto at = out.find("action=create"); at != std::string::npos;
       at = out.find("action=create", at + 1))
    ++creates;
  EXPECT_EQ(creates, 1u) << out;
  (*runner)->Stop();
}

}  // namespace
}  // namespace wendrix::e2e
