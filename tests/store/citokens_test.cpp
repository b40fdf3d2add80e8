// Job tokens and registered runners: issuing and resolving job tokens, finding runners by
// their token, and whether a runner runs a job of a repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts.h"
#include "base/crypto.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Checks which rows a job token or a runner token resolves to, and under which conditions it stops
// doing so. The fixture writes repositories, pipeline 7, jobs and runners with plain SQL, so a
// test can put a row straight into the state it needs. Job tokens come from CreateJobToken and go
// back in through JobByToken or RunningJobByToken, while runner tokens are made up by the test and
// stored as digests. SetUp has to come first because addJob places its rows under pipeline 7, and
// a job must exist before runs can link it to a runner for RunnerRunsRepo.
class CITokens : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    for (int repo = 1; repo <= 2; ++repo)
      exec(
          "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, created_at) "
          "VALUES (?, 'user', 1, ?, 'main', '2026-01-01T00:00:00Z')",
          {repo, "r" + std::to_string(repo)});
    exec(
        "INSERT INTO pipelines (id, repo_id, commit_sha, ref, status, created_at) "
        "VALUES (7, 1, 'c0ffee', 'refs/heads/main', 'running', '2026-01-01T00:00:00Z')");
  }
  // The repo argument sets only the job's own repo_id; the pipeline stays 7, which belongs to
  // repository 1, even for a job of repository 2. The columns that hold lists get JSON text,
  // except artifact_paths, whose text does not parse.
  std::int64_t addJob(const std::string& name, const std::string& status, std::int64_t repo = 1) {
    exec(
        "INSERT INTO jobs (pipeline_id, repo_id, name, stage, position, status, image, script, "
        "needs_json, needs_set, variables_json, artifact_paths, artifact_expire_seconds, "
        "started_at, services_json, timeout_seconds, do_not_interrupt) VALUES (7, ?, ?, 'test', "
        "2, ?, 'alpine', 'make\nmake test', '[\"build\"]', 1, '{\"A\":\"1\"}', 'not json', 60, "
        "'2026-01-02T03:04:05Z', '[{\"name\":\"postgres\",\"alias\":\"db\","
        "\"command\":[\"-c\",\"x\"]}]', 300, 1)",
        {repo, name, status});
    // The highest id is taken as that of the row just inserted, which holds while ids rise and
    // nothing else adds jobs in between.
    return std::stoll(one("SELECT MAX(id) FROM jobs"));
  }
  // The row keeps just the SHA-256 hex of the token, so the caller must hold on to the plain text
  // to look the runner up later. last_seen is empty, which reads back as the zero time.
  void addRunner(std::int64_t id, const std::string& token, bool revoked = false,
                 bool paused = false) {
    exec(
        "INSERT INTO runners (id, owner_kind, owner_id, name, token_hash, created_at, "
        "last_seen, version, revoked, paused) VALUES (?, 'user', 1, 'box', ?, "
        "'2026-01-01T00:00:00Z', '', 'v1', ?, ?)",
        {id, base::Sha256Hex(token), revoked, paused});
  }
  void runs(std::int64_t job, std::int64_t runner) {
    exec("INSERT INTO job_runs (job_id, runner_id, runner_name) VALUES (?, ?, 'box')",
         {job, runner});
  }
};

TEST_F(CITokens, JobTokenFindsItsJobUntilReplaced) {
  std::int64_t id = addJob("unit", "running");
  auto token = CreateJobToken(s(), Ctx(), id);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_THAT(*token, MatchesRegex("wxj_[0-9a-f]{64}"));
  // The stored digest covers the whole token, prefix included, so the plain text is available from
  // the return value and not from the table.
  EXPECT_EQ(one("SELECT token_hash FROM job_tokens WHERE job_id = ?", {id}),
            base::Sha256Hex(*token));

  auto job = JobByToken(s(), Ctx(), *token);
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->ID, id);
  EXPECT_EQ(job->PipelineID, 7);
  EXPECT_EQ(job->RepoID, 1);
  EXPECT_EQ(job->Name, "unit");
  EXPECT_EQ(job->Status, JobStatus::kRunning);
  EXPECT_EQ(job->Position, 2);
  EXPECT_EQ(job->Script, "make\nmake test");
  EXPECT_EQ(job->CommitSHA, "c0ffee");
  EXPECT_EQ(job->Ref, "refs/heads/main");
  EXPECT_THAT(job->Needs, ElementsAre("build"));
  EXPECT_TRUE(job->NeedsSet);
  EXPECT_EQ(job->Variables.at("A"), "1");
  EXPECT_TRUE(job->ArtifactPaths.empty()) << "a column that does not decode stays empty";
  EXPECT_EQ(job->ArtifactExpire, std::chrono::seconds(60));
  EXPECT_EQ(job->Timeout, std::chrono::seconds(300));
  // addJob does not name this column, so the value comes from a default and not from the insert.
  EXPECT_EQ(job->When, "on_success");
  EXPECT_TRUE(job->DoNotInterrupt);
  EXPECT_EQ(base::FormatRFC3339(job->StartedAt), "2026-01-02T03:04:05Z");
  EXPECT_TRUE(base::IsZero(job->FinishedAt));
  ASSERT_EQ(job->Services.size(), 1u);
  EXPECT_EQ(job->Services[0].Name, "postgres");
  EXPECT_EQ(job->Services[0].Alias, "db");
  EXPECT_THAT(job->Services[0].Command, ElementsAre("-c", "x"));

  // A second token for the same job takes the place of the first: the table still has one row, and
  // the old token's digest is no longer there to match.
  auto second = CreateJobToken(s(), Ctx(), id);
  ASSERT_TRUE(second);
  EXPECT_EQ(count("job_tokens"), 1);
  EXPECT_TRUE(JobByToken(s(), Ctx(), *token).error().Is(ErrNotFound)) << "replaced";
  EXPECT_EQ(JobByToken(s(), Ctx(), *second)->ID, id);
}

TEST_F(CITokens, TokensOfTheWrongKindFindNothing) {
  std::int64_t id = addJob("unit", "running");
  auto job_token = CreateJobToken(s(), Ctx(), id);
  ASSERT_TRUE(job_token);
  addRunner(1, "wxr_" + std::string(64, 'a'));
  // Near misses: bare prefixes, an unknown token, this job's own hex digits under wx_ (substr(4)
  // drops "wxj_"), a registered runner's token, and the right token behind a space, which shows
  // that input is not trimmed.
  const std::string kTexts[] = {"",
                                "wxj",
                                "wxj_",
                                "wxj_unknown",
                                "wx_" + job_token->substr(4),
                                "wxr_" + std::string(64, 'a'),
                                " " + *job_token};
  for (const auto& text : kTexts) {
    auto job = JobByToken(s(), Ctx(), text);
    EXPECT_TRUE(!job && job.error().Is(ErrNotFound)) << "job token " << text;
  }
  // The hex digits of 64 times 'a' belong to runner 1, so the wx_ form differs from a valid token
  // in its prefix alone; the 'b' form has the right shape but no row.
  for (const auto& text : {std::string(""), std::string("wxr"), *job_token,
                           "wx_" + std::string(64, 'a'), "wxr_" + std::string(64, 'b')}) {
    auto runner = RunnerByToken(s(), Ctx(), text);
    EXPECT_TRUE(!runner && runner.error().Is(ErrNotFound)) << "runner token " << text;
  }
}

TEST_F(CITokens, TokenActsOnlyWhileItsJobRunsAndOnlyForItsRepository) {
  std::int64_t id = addJob("unit", "running");
  auto token = CreateJobToken(s(), Ctx(), id);
  ASSERT_TRUE(token);
  auto job = RunningJobByToken(s(), Ctx(), *token, 1);
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->ID, id);
  EXPECT_TRUE(RunningJobByToken(s(), Ctx(), *token, 2).error().Is(ErrNotFound))
      << "another repository";
  for (const char* status : {"success", "failed", "canceled", "queued"}) {
    // Only the job's status changes and the token row is left alone, so the refusal that follows
    // comes from the status. A job put back to queued is refused just like a finished one.
    exec("UPDATE jobs SET status = ? WHERE id = ?", {status, id});
    auto after = RunningJobByToken(s(), Ctx(), *token, 1);
    EXPECT_TRUE(!after && after.error().Is(ErrNotFound)) << status;
    EXPECT_TRUE(JobByToken(s(), Ctx(), *token)) << "the row still resolves: " << status;
  }
}

TEST_F(CITokens, JobByIDStaysInsideItsRepository) {
  std::int64_t id = addJob("unit", "running");
  auto job = JobByID(s(), Ctx(), 1, id);
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(job->Ref, "refs/heads/main");
  // The job exists, yet asking through repository 2 gives the same error as the unused id in the
  // next check, so a caller cannot tell the two cases apart.
  EXPECT_TRUE(JobByID(s(), Ctx(), 2, id).error().Is(ErrNotFound));
  EXPECT_TRUE(JobByID(s(), Ctx(), 1, id + 1).error().Is(ErrNotFound));
}

TEST_F(CITokens, RunnersByTokenAndTheirRunningJobs) {
  const std::string live = "wxr_" + std::string(64, '1');
  const std::string paused = "wxr_" + std::string(64, '2');
  const std::string revoked = "wxr_" + std::string(64, '3');
  addRunner(1, live);
  addRunner(2, paused, false, true);
  addRunner(3, revoked, true);

  auto r = RunnerByToken(s(), Ctx(), live);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ID, 1);
  EXPECT_EQ(r->OwnerKind, RunnerOwner::kUser);
  EXPECT_EQ(r->OwnerID, 1);
  EXPECT_EQ(r->Name, "box");
  EXPECT_EQ(r->Version, "v1");
  EXPECT_TRUE(base::IsZero(r->LastSeen));
  EXPECT_FALSE(r->Online(base::Now())) << "never seen";
  auto p = RunnerByToken(s(), Ctx(), paused);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Paused);
  // Revoked and paused differ here: a paused runner still resolves and carries its flag, while a
  // revoked one is not found.
  EXPECT_TRUE(RunnerByToken(s(), Ctx(), revoked).error().Is(ErrNotFound));

  // Runner 1 gets a running job in repository 1. Runner 2 gets a finished job in repository 1 and
  // a running one in repository 2, so status and repository are tested apart.
  std::int64_t running = addJob("a", "running");
  std::int64_t finished = addJob("b", "success");
  std::int64_t elsewhere = addJob("c", "running", 2);
  runs(running, 1);
  runs(finished, 2);
  runs(elsewhere, 2);
  EXPECT_TRUE(RunnerRunsRepo(s(), Ctx(), 1, 1));
  EXPECT_FALSE(RunnerRunsRepo(s(), Ctx(), 1, 2)) << "no job of that repository";
  EXPECT_FALSE(RunnerRunsRepo(s(), Ctx(), 2, 1)) << "its job there has finished";
  EXPECT_TRUE(RunnerRunsRepo(s(), Ctx(), 2, 2));
  EXPECT_FALSE(RunnerRunsRepo(s(), Ctx(), 0, 1)) << "the built-in runner's id";
  // Repository 1 now has two running jobs, a with runner id 0 and b with runner 2. The answer for
  // runner 1 must therefore follow job_runs, not merely the presence of running jobs.
  exec("UPDATE jobs SET status = 'running', repo_id = 1 WHERE id = ?", {finished});
  exec("UPDATE job_runs SET runner_id = 0 WHERE job_id = ?", {running});
  EXPECT_FALSE(RunnerRunsRepo(s(), Ctx(), 1, 1)) << "the job went to another runner";
}

TEST(RunnerOnline, NinetySecondWindow) {
  Runner r;
  base::Time now = base::Now();
  EXPECT_FALSE(r.Online(now));
  // The same fixed now is used for setting and asking, so the clock cannot move the 89 and 90
  // second cases across the border.
  r.LastSeen = now - std::chrono::seconds(89);
  EXPECT_TRUE(r.Online(now));
  r.LastSeen = now - std::chrono::seconds(90);
  EXPECT_FALSE(r.Online(now)) << "exactly 90 seconds ago is offline";
  r.LastSeen = now;
  // LastSeen is as fresh as it can be, so the revoked flag alone makes the runner offline.
  r.Revoked = true;
  EXPECT_FALSE(r.Online(now));
}

}  // namespace
}  // namespace wendrix::store
