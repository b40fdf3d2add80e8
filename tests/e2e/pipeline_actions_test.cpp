// The pipeline and job forms of the real wendrix serve: a retry of the whole pipeline lands on
// the new one whatever back link came with it, a back link into another repository or with
// ".." or a query is not followed, a job is played only through its own pipeline's address,
// and a running job marked doNotInterrupt stops only when the form confirms it with force.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitsite.h"
#include "store/ci/jobs.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;

// Nothing may run: the runner is paused, and its docker program does nothing.
constexpr const char* kPausedCI = "ci:\n  enabled: true\n  docker_binary: /bin/false\n";

store::NewJob stepJob(const std::string& name, const std::string& when = "", bool dni = false) {
  store::NewJob j;
  j.Name = name;
  j.Stage = "deploy";
  j.Image = "busybox";
  j.Script = "true";
  j.When = when;
  j.DoNotInterrupt = dni;
  return j;
}

class Actions {
 public:
  Actions() {
    ann = site.User("ann");
    repo = site.Repo(ann, "site", "private");
    site.Repo(ann, "other", "private");
    site.AddConfig(kPausedCI);
    EXPECT_TRUE(
        base::WriteFileAtomic(site.state() + "/runner-settings.json", R"({"paused": true})", 0600));
  }
  std::int64_t Pipe(const std::vector<store::NewJob>& jobs) {
    auto p = store::CreatePipeline(*site.db, Ctx(), repo.ID, "0123456789abcdef", "refs/heads/main",
                                   "push", "ann", "t", jobs);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : 0;
  }
  std::vector<store::Job> Jobs(std::int64_t p) {
    return *store::JobsByPipeline(*site.db, Ctx(), p);
  }
  std::string Path(std::int64_t p, const std::string& rest = "") {
    return "/ann/site/-/pipelines/" + std::to_string(p) + rest;
  }

  GitSite site;
  store::User ann;
  store::Repo repo;
};

TEST(PipelineActions, RetryLandsWhereItShould) {
  Actions t;
  t.site.Start();
  const auto p = t.Pipe({stepJob("ship")});
  const auto job = t.Jobs(p)[0];
  ASSERT_TRUE(*store::MarkJobRunning(*t.site.db, Ctx(), job.ID));
  ASSERT_TRUE(*store::FinishJob(*t.site.db, Ctx(), job.ID, store::JobStatus::kRunning,
                                store::JobStatus::kFailed, ""));
  ASSERT_TRUE(store::RefreshPipelineStatus(*t.site.db, Ctx(), p));

  // "all" from the list lands on the new pipeline.
  auto all = PostForm(t.site, t.ann, t.Path(p, "/retry"),
                      {{"mode", "all"}, {"back", "/ann/site/-/pipelines"}});
  EXPECT_EQ(all.code, 303);
  auto newest = store::ListPipelines(*t.site.db, Ctx(), t.repo.ID)->front();
  EXPECT_NE(newest.ID, p);
  EXPECT_EQ(CurlHeader(all, "Location"), t.Path(newest.ID));

  // Back links that are not followed: the pipeline's own page instead.
  for (const std::string& back :
       {std::string("/ann/other/-/pipelines"), std::string("/ann/site/-/pipelines/../../other"),
        std::string("/ann/site/-/pipelines?x=1"), std::string("https://example.test/ann/site")}) {
    auto failed =
        PostForm(t.site, t.ann, t.Path(p, "/retry"), {{"mode", "failed"}, {"back", back}});
    EXPECT_EQ(failed.code, 303) << back;
    EXPECT_EQ(CurlHeader(failed, "Location"), t.Path(p)) << back;
    // Put the job back to failed for the next round.
    ASSERT_TRUE(t.site.db->Exec(Ctx(), "UPDATE jobs SET status = 'failed' WHERE id = ?", {job.ID}));
  }
  // A back link of this repository is followed for "failed".
  auto listed = PostForm(t.site, t.ann, t.Path(p, "/retry"),
                         {{"mode", "failed"}, {"back", "/ann/site/-/pipelines"}});
  EXPECT_EQ(CurlHeader(listed, "Location"), "/ann/site/-/pipelines");
}

TEST(PipelineActions, PlayOnlyThroughTheJobsOwnPipeline) {
  Actions t;
  t.site.Start();
  const auto five = t.Pipe({stepJob("deploy", "manual")});
  const auto six = t.Pipe({stepJob("other")});
  const auto manual = t.Jobs(five)[0];
  ASSERT_EQ(manual.Status, store::JobStatus::kManual);
  auto wrong =
      PostForm(t.site, t.ann, t.Path(six, "/jobs/" + std::to_string(manual.ID) + "/play"), {});
  EXPECT_EQ(wrong.code, 404);
  EXPECT_EQ(wrong.body, "404 page not found\n");
  EXPECT_EQ(t.Jobs(five)[0].Status, store::JobStatus::kManual) << "nothing started";

  auto right =
      PostForm(t.site, t.ann, t.Path(five, "/jobs/" + std::to_string(manual.ID) + "/play"), {});
  EXPECT_EQ(right.code, 303);
  EXPECT_EQ(CurlHeader(right, "Location"), t.Path(five, "/jobs/" + std::to_string(manual.ID)));
  EXPECT_EQ(t.Jobs(five)[0].Status, store::JobStatus::kQueued);
}

TEST(PipelineActions, AProtectedJobStopsOnlyWithForce) {
  Actions t;
  t.site.Start();
  const auto p = t.Pipe({stepJob("upload", "", /*dni=*/true)});
  const auto job = t.Jobs(p)[0];
  ASSERT_TRUE(*store::MarkJobRunning(*t.site.db, Ctx(), job.ID));
  const std::string cancel = t.Path(p, "/jobs/" + std::to_string(job.ID) + "/cancel");
  const std::string page = t.Path(p, "/jobs/" + std::to_string(job.ID));

  // The page offers the confirmed form.
  const WebSession session = SessionOf(t.site, t.ann);
  auto shown = Curl(t.site.URL(page), {"-b", session.cookie});
  EXPECT_THAT(shown.body, HasSubstr("<input type=\"hidden\" name=\"force\" value=\"1\">"));

  auto refused = PostForm(t.site, t.ann, cancel, {});
  EXPECT_EQ(refused.code, 303);
  EXPECT_EQ(CurlHeader(refused, "Location"), page);
  EXPECT_THAT(refused.headers, HasSubstr("wendrix_error="));
  EXPECT_THAT(refused.headers, HasSubstr("doNotInterrupt"));
  EXPECT_EQ(t.Jobs(p)[0].Status, store::JobStatus::kRunning);

  auto forced = PostForm(t.site, t.ann, cancel, {{"force", "1"}});
  EXPECT_EQ(forced.code, 303);
  EXPECT_THAT(forced.headers, HasSubstr("wendrix_notice="));
  EXPECT_EQ(t.Jobs(p)[0].Status, store::JobStatus::kCanceled);
}

}  // namespace
}  // namespace wendrix::e2e
