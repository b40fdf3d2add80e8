// A job that talks to the server with busybox `nc`, which shuts its sending side once the
// request is out and then reads the answer: its job-token calls of the API (a read, and the
// publication of several releases with new tags) and a plain page are answered as they would
// be over a connection left open, by the real wendrix serve on the machine's docker engine.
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

constexpr const char* kNcPipeline = R"YAML(
default:
  image: wendrix-test/busybox:1
talk:
  only: [branches]
  script:
    - sh ci/talk.sh
)YAML";

// ci/nc.sh LABEL METHOD PATH [BODY]: one request through nc (HTTP/1.0 without a body, HTTP/1.1
// with one); the line "answer LABEL STATUS LAST-LINE" is what the test reads.
constexpr const char* kNcCall = R"SH(
hp=${CI_API_URL#http://}
hp=${hp%%/*}
host=${hp%:*}
port=${hp##*:}
body=$4
if [ -n "$body" ]; then
  printf '%s %s HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\nContent-Type: application/json\r\nContent-Length: %s\r\nConnection: close\r\n\r\n%s' \
    "$2" "$3" "$hp" "$CI_JOB_TOKEN" "${#body}" "$body" | nc "$host" "$port" > answer.txt
else
  printf '%s %s HTTP/1.0\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n' \
    "$2" "$3" "$hp" "$CI_JOB_TOKEN" | nc "$host" "$port" > answer.txt
fi
status=$(head -n 1 answer.txt | cut -d ' ' -f 2)
echo "answer $1 $status $(tail -n 1 answer.txt)"
)SH";

constexpr const char* kTalk = R"SH(
for i in 1 2 3; do
  sh ci/nc.sh "read-$i" GET "/api/v1/projects/$CI_PROJECT_PATH"
  sh ci/nc.sh "page-$i" GET "/ann/open"
  sh ci/nc.sh "release-$i" POST "/api/v1/repos/$CI_PROJECT_PATH/releases" \
    "{\"tag\":\"v1.0.$i\",\"commit\":\"$CI_COMMIT_SHA\"}"
done
)SH";

TEST(HalfClosedJob, NcCallsAreAnsweredProperly) {
  auto image = testing::EnsureBusyboxImage();
  ASSERT_TRUE(image) << image.error().Text();
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "site", "private");
  site.Repo(ann, "open", "public");
  ReserveJobIDs(*site.db, repo.ID, 7'000'000'000);
  site.AddConfig("ci:\n  enabled: true\n  concurrency: 1\n");
  site.Start();

  testing::RepoBuilder work(site.dir.Sub("work"));
  work.Write("wend-ci-cd.yml", kNcPipeline);
  work.Write("ci/nc.sh", kNcCall);
  work.Write("ci/talk.sh", kTalk);
  work.Commit("a job that talks through nc", 1'700'000'000);
  auto pushed = site.Git({"push", site.URL(repo, "ann", site.Token(ann)), "main"}, work.work());
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  ASSERT_TRUE(site.PushesProcessed());

  auto talkJob = [&]() -> std::optional<store::Job> {
    auto pipelines = store::ListPipelines(*site.db, Ctx(), repo.ID);
    if (!pipelines) return std::nullopt;
    for (const store::Pipeline& p : *pipelines) {
      if (p.Ref != "refs/heads/main") continue;
      for (const store::Job& j :
           store::JobsByPipeline(*site.db, Ctx(), p.ID).value_or(std::vector<store::Job>{}))
        if (j.Name == "talk") return j;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto j = talkJob();
        return j && store::JobFinished(j->Status);
      },
      std::chrono::minutes(3)))
      << site.server->Out();
  const store::Job job = *talkJob();
  EXPECT_EQ(job.Status, store::JobStatus::kSuccess) << job.Log;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_THAT(job.Log, HasSubstr("answer read-" + n + " 200 {")) << job.Log;
    EXPECT_THAT(job.Log, HasSubstr("answer page-" + n + " 200 ")) << job.Log;
    EXPECT_THAT(job.Log, HasSubstr("answer release-" + n + " 201 ")) << job.Log;
  }
  EXPECT_THAT(site.server->Out(), ::testing::Not(HasSubstr("context canceled")));
}

}  // namespace
}  // namespace wendrix::e2e
