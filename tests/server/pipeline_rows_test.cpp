// How pipelines look in lists: display statuses of pipelines, stages and jobs, stage views,
// the clock, and the queue positions of queued jobs across the installation.
#include "server/ci/pipeline_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/ci/queue_ranks.h"

namespace wendrix::server::testing {
namespace {

using store::JobReason;
using store::JobStatus;

// Fills the fields that the status functions are tested on and leaves the rest at their defaults.
// ID and RepoID stay unset, so a test that matches jobs with queue positions must assign them
// afterwards. A true allow marks a job whose failure or cancel is tolerated.
store::Job rowJob(std::string name, std::string stage, JobStatus status, bool allow = false,
                  JobReason reason = JobReason::kNone) {
  store::Job j;
  j.Name = std::move(name);
  j.Stage = std::move(stage);
  j.Status = status;
  j.AllowFailure = allow;
  j.Reason = reason;
  return j;
}

// The stored status picks the word and the jobs refine it in some cases. A canceled pipeline turns
// obsolete when its cancels carry the newer or stale reason; put one cancel by a user in their
// place and it stays canceled. A success turns into a warning through a tolerated failure, but not
// through a tolerated cancel that is obsolete.
TEST(DisplayStatus, OfAPipeline) {
  const auto newer = JobReason::kCanceledByNewerPipeline;
  const auto stale = JobReason::kCanceledStaleManual;
  struct Case {
    std::string name, status;
    std::vector<store::Job> jobs;
    std::string want;
  };
  // An empty job list is valid input: manual, queued and the waiting statuses are translated with
  // no job at all. An empty status gives pending rather than an empty label.
  const Case kCases[] = {
      {"canceled by newer pipelines only",
       "canceled",
       {rowJob("a", "s", JobStatus::kCanceled, false, newer),
        rowJob("b", "s", JobStatus::kCanceled, false, newer)},
       "obsolete"},
      {"a stale manual job is obsolete too",
       "canceled",
       {rowJob("a", "s", JobStatus::kCanceled, false, newer),
        rowJob("b", "s", JobStatus::kCanceled, false, stale)},
       "obsolete"},
      {"another reason",
       "canceled",
       {rowJob("a", "s", JobStatus::kCanceled, false, newer),
        rowJob("b", "s", JobStatus::kCanceled, false, JobReason::kCanceledByUser)},
       "canceled"},
      {"only tolerated cancels",
       "canceled",
       {rowJob("a", "s", JobStatus::kCanceled, true)},
       "canceled"},
      {"success with a tolerated failure",
       "success",
       {rowJob("a", "s", JobStatus::kSuccess), rowJob("b", "s", JobStatus::kFailed, true)},
       "warning"},
      {"success whose tolerated cancel is obsolete",
       "success",
       {rowJob("a", "s", JobStatus::kCanceled, true, newer)},
       "passed"},
      {"failed never warns", "failed", {rowJob("a", "s", JobStatus::kFailed, true)}, "failed"},
      {"running never warns", "running", {rowJob("a", "s", JobStatus::kFailed, true)}, "running"},
      {"manual", "manual", {}, "blocked"},
      {"queued", "queued", {}, "pending"},
      {"held back", "waiting_for_job", {}, "waiting_for_job"},
      {"waiting for an update", "waiting_for_update", {}, "waiting_for_update"},
      {"empty", "", {}, "pending"},
  };
  for (const auto& c : kCases) EXPECT_EQ(displayStatus(c.status, c.jobs), c.want) << c.name;
}

// A stage is judged from its jobs alone, by precedence and not by majority. One running job
// outweighs a failed one, a tolerated failure outweighs a queued job, and a skipped job gives way
// to a success.
TEST(DisplayStatus, OfAStage) {
  struct Case {
    std::string name;
    std::vector<store::Job> jobs;
    std::string want;
  };
  // A tolerated cancel reads differently by its company: alone it makes the stage canceled, beside
  // a success it makes a warning.
  const Case kCases[] = {
      {"no jobs", {}, "skipped"},
      {"success and manual",
       {rowJob("a", "s", JobStatus::kSuccess), rowJob("b", "s", JobStatus::kManual)},
       "pending"},
      {"a tolerated failure before a queued job",
       {rowJob("a", "s", JobStatus::kFailed, true), rowJob("b", "s", JobStatus::kQueued)},
       "warning"},
      {"all skipped",
       {rowJob("a", "s", JobStatus::kSkipped), rowJob("b", "s", JobStatus::kSkipped)},
       "skipped"},
      {"skipped and success",
       {rowJob("a", "s", JobStatus::kSkipped), rowJob("b", "s", JobStatus::kSuccess)},
       "passed"},
      {"running wins",
       {rowJob("a", "s", JobStatus::kFailed), rowJob("b", "s", JobStatus::kRunning)},
       "running"},
      {"failed",
       {rowJob("a", "s", JobStatus::kFailed), rowJob("b", "s", JobStatus::kSuccess)},
       "failed"},
      {"canceled by a newer pipeline",
       {rowJob("a", "s", JobStatus::kCanceled, false, JobReason::kCanceledByNewerPipeline)},
       "obsolete"},
      {"a tolerated cancel alone", {rowJob("a", "s", JobStatus::kCanceled, true)}, "canceled"},
      {"a tolerated cancel beside a success",
       {rowJob("a", "s", JobStatus::kCanceled, true), rowJob("b", "s", JobStatus::kSuccess)},
       "warning"},
  };
  for (const auto& c : kCases) EXPECT_EQ(stageStatus(c.jobs), c.want) << c.name;
}

// The jobs of the two stages are interleaved, so grouping only neighbouring jobs would give four
// views instead of two.
TEST(StageViews, StagesInOrderOfTheirFirstJob) {
  std::vector<store::Job> jobs = {
      rowJob("compile", "build", JobStatus::kSuccess),
      rowJob("unit", "test", JobStatus::kQueued),
      rowJob("docs", "build", JobStatus::kCanceled, false, JobReason::kCanceledByNewerPipeline),
      rowJob("lint", "test", JobStatus::kFailed, true),
  };
  // IDs follow the list order from 1, which makes unit job 2 and lint job 4, the keys used in the
  // ranks below.
  for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].ID = static_cast<std::int64_t>(i + 1);
  const QueueRanks ranks = {{2, 3}, {4, 0}};
  Translate t = [](std::string_view key, const base::Args& args) {
    return i18n::T(i18n::Lang("en"), key, args);
  };
  auto views = stageViews(jobs, &ranks, t);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].Name, "build");
  // One cancel by a newer pipeline is enough here: compile succeeded, yet the stage shows obsolete
  // because of docs.
  EXPECT_EQ(views[0].Status, "obsolete");
  EXPECT_EQ(views[0].Tip, "build: obsolete (" + t("pipe.obsolete.tip", {}) + ")");
  ASSERT_EQ(views[0].Jobs.size(), 2u);
  EXPECT_EQ(views[0].Jobs[1].Name, "docs") << "the third job joins the first stage";
  EXPECT_EQ(views[0].Jobs[0].Status, "passed");
  EXPECT_EQ(views[0].Jobs[1].Status, "obsolete");
  // The queued unit job comes first, but the tolerated failure of lint still decides the stage, so
  // precedence does not depend on job order.
  EXPECT_EQ(views[1].Status, "warning");
  EXPECT_EQ(views[1].Jobs[0].Status, "pending");
  EXPECT_EQ(views[1].Jobs[0].Queue, "In queue (#3)");
  EXPECT_EQ(views[1].Jobs[1].Status, "warning");
  EXPECT_EQ(views[1].Jobs[1].Queue, "") << "a position of 0 is none";
  EXPECT_EQ(stageViews(jobs, nullptr, t)[1].Jobs[0].Queue, "") << "no positions at all";
}

// 3725 seconds are 1 hour, 2 minutes and 5 seconds. Negative spans are held at zero, and hours
// neither wrap at 24 nor stop at two digits.
TEST(PipelineClock, Cases) {
  EXPECT_EQ(formatClock(std::chrono::seconds(3725)), "01:02:05");
  EXPECT_EQ(formatClock(std::chrono::seconds(-5)), "00:00:00");
  EXPECT_EQ(formatClock(std::chrono::hours(100)), "100:00:00");
  store::Pipeline p;
  EXPECT_EQ(pipelineClock(p), "") << "neither created nor started";
  p.CreatedAt = base::FromUnix(1'000);
  EXPECT_EQ(pipelineClock(p, base::FromUnix(1'061)), "00:01:01") << "running, from creation";
  // With both times set, the clock is finish minus start, here 1040 - 1050 = -10, shown as zero.
  // Counting from creation would give 00:00:40, and using the passed time instead of the finish
  // would give 02:29:09.
  p.StartedAt = base::FromUnix(1'050);
  p.FinishedAt = base::FromUnix(1'040);
  EXPECT_EQ(pipelineClock(p, base::FromUnix(9'999)), "00:00:00") << "finished before its start";
}

// Ranks run on across the snapshots in their given order, and jobs that cannot start yet take no
// number, so the positions have no gaps.
TEST(QueueRanks, AcrossPipelinesAndRepositories) {
  auto job = [](std::int64_t id, std::int64_t repo, std::string name, std::string stage,
                JobStatus status, std::string group = "") {
    store::Job j = rowJob(std::move(name), std::move(stage), status);
    j.ID = id;
    j.RepoID = repo;
    j.ResourceGroup = std::move(group);
    return j;
  };
  // Job 4 is left out because the build stage before it is unfinished, and job 7 because job 3 of
  // the same repository 5 is running in the group deploy. Job 6 names that group too, but in
  // repository 6.
  const std::vector<std::vector<store::Job>> snaps = {
      // Pipeline 10 of repository 5: two ready jobs of the first stage, one waiting behind a
      // running job, one held by its resource group, and a manual job.
      {job(1, 5, "a", "build", JobStatus::kQueued), job(2, 5, "b", "build", JobStatus::kQueued),
       job(3, 5, "c", "build", JobStatus::kRunning, "deploy"),
       job(4, 5, "d", "test", JobStatus::kQueued), job(5, 5, "e", "build", JobStatus::kManual)},
      // Pipeline 12 of repository 6: the same group name is free there.
      {job(6, 6, "x", "build", JobStatus::kQueued, "deploy"),
       job(7, 5, "y", "build", JobStatus::kQueued, "deploy"),
       job(8, 6, "z", "build", JobStatus::kQueued, "other")},
  };
  // Jobs 1 and 2 take 1 and 2, then 6 and 8 take 3 and 4. The comparison covers the whole map, so
  // an entry for a running, manual or held job would fail the test as well.
  EXPECT_EQ(rankQueue(snaps), (QueueRanks{{1, 1}, {2, 2}, {6, 3}, {8, 4}}));
}

}  // namespace
}  // namespace wendrix::server::testing
