// Pipeline and job rows: one pipeline per trigger (push deduplication, adoption by a merge
// request, concurrent openings), the recorded failure of an unusable pipeline file, the stored
// form of planned jobs, the lookups and lists, and what deleting a repository leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cifixture.h"
#include "store/ci/artifacts.h"
#include "store/ci/job_tokens.h"
#include "store/ci/pipeline_retry.h"
#include "store/releases.h"
#include "store/repos.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the store's pipeline functions with a trigger and a list of planned jobs, then checks the
// returned ID and Created flag, the stored columns and the row counts. The ID tells which pipeline
// answered, and Created tells whether this very call made it. Repository 1 is the one under test;
// repository 2 appears where rows of a neighbour must stay apart. Exact counts and literal ids
// rely on each test starting with empty pipeline tables.
class Pipelines : public testing::CIStoreTest {
 protected:
  // Builds a new list at each call, so a test may alter its plan without touching the one it
  // compares with.
  std::vector<NewJob> twoJobs() { return {job("build", "build", 0), job("unit", "test", 1)}; }
  // Keeps the order of the list, so comparing the result also checks the sorting.
  std::vector<std::int64_t> ids(const std::vector<Pipeline>& list) {
    std::vector<std::int64_t> out;
    for (const Pipeline& p : list) out.push_back(p.ID);
    return out;
  }
};

// A pipeline is found again by its commit, ref and source. Repeating those must return the stored
// row, while another source on the same commit and ref makes a second one.
TEST_F(Pipelines, OneTriggerOnePipeline) {
  auto first = open(trigger("c1"), twoJobs());
  EXPECT_TRUE(first.Created);
  auto again = open(trigger("c1"), twoJobs());
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_FALSE(again.Created);
  EXPECT_EQ(open(trigger("c1", "refs/heads/main", ""), twoJobs()).ID, first.ID)
      << "an empty source is a push";

  // Adopted by a merge request, it is still the push's pipeline.
  auto mr = open(trigger("c1", "refs/heads/main", "merge_request_event", 5, "t1"), twoJobs());
  // The merge request plans the same jobs as the push, so it takes that row over instead of adding
  // one.
  EXPECT_EQ(mr.ID, first.ID);
  EXPECT_FALSE(mr.Created);
  EXPECT_EQ(open(trigger("c1"), twoJobs()).ID, first.ID);

  // A start from the web page is another trigger; twice is once.
  auto web = open(trigger("c1", "refs/heads/main", "web"), twoJobs());
  EXPECT_TRUE(web.Created);
  EXPECT_NE(web.ID, first.ID);
  EXPECT_EQ(open(trigger("c1", "refs/heads/main", "web"), twoJobs()).ID, web.ID);
  // Seven openings leave two rows: the push pipeline, which the merge request shares, and the one
  // from the web.
  EXPECT_EQ(count("pipelines"), 2);
  // Adoption leaves the source at push, and the plain push trigger above still finds the row
  // afterwards.
  EXPECT_EQ(pipeColumn(first.ID, "source"), "push");
  EXPECT_EQ(pipeColumn(first.ID, "status"), "queued");
  EXPECT_EQ(pipeColumn(first.ID, "actor"), "ann");
  EXPECT_EQ(pipeColumn(first.ID, "commit_title"), "a title");
}

// Each case stores a push pipeline, then opens merge request 5 against target t1 on the same
// commit. Equal jobs mean the push row is taken over; a difference that counts means a second
// pipeline.
TEST_F(Pipelines, MergeRequestAdoptsAPushPipelineWithTheSameJobs) {
  struct Case {
    std::string name;
    std::vector<NewJob> stored, planned;
    bool adopted;
  };
  auto manual = when(job("unit", "test", 1), "manual");
  auto onSuccess = when(job("unit", "test", 1), "on_success");
  // An empty when with the third argument set differs from the plain job in allow_failure alone,
  // so the refusal has a single cause.
  auto allowed = when(job("unit", "test", 1), "", true);
  NewJob otherScript = job("unit", "test", 1);
  otherScript.Script = "make check";
  // Changes both the needs and the variables, and adoption must still happen, which shows that
  // neither is compared.
  NewJob otherNeeds = needing(job("unit", "test", 1), {"build"});
  otherNeeds.Variables = {{"A", "1"}};
  const Case kCases[] = {
      {"same jobs", twoJobs(), twoJobs(), true},
      {"stored on_success matches an empty when",
       {job("build", "build", 0), onSuccess},
       twoJobs(),
       true},
      {"needs and variables take no part", twoJobs(), {job("build", "build", 0), otherNeeds}, true},
      {"when changed to manual", twoJobs(), {job("build", "build", 0), manual}, false},
      {"allow_failure differs", twoJobs(), {job("build", "build", 0), allowed}, false},
      {"script differs", twoJobs(), {job("build", "build", 0), otherScript}, false},
      {"one job fewer", twoJobs(), {job("build", "build", 0)}, false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    // A commit of its own for each case, c1 to c7, keeps a later merge request from finding the
    // push pipeline of an earlier case.
    std::string commit = "c" + std::to_string(++n);
    auto push = open(trigger(commit), c.stored);
    auto mr = open(trigger(commit, "refs/heads/main", "merge_request_event", 5, "t1"), c.planned);
    // Fails when a case that should adopt made a new row. The opposite mistake shows in the next
    // check, where the two IDs would be equal.
    EXPECT_FALSE(mr.Created && c.adopted) << c.name;
    EXPECT_EQ(mr.ID == push.ID, c.adopted) << c.name;
    EXPECT_EQ(pipeColumn(mr.ID, "source"), c.adopted ? "push" : "merge_request_event") << c.name;
    // Holds on both paths: an adopted row has the merge request written into it, a new row is
    // opened with it.
    EXPECT_EQ(pipeColumn(mr.ID, "mr_id"), "5") << c.name;
    EXPECT_EQ(pipeColumn(mr.ID, "target_sha"), "t1") << c.name;
    // A refused push pipeline must stay untouched, so its mr_id is still 0.
    EXPECT_EQ(pipeColumn(push.ID, "mr_id"), c.adopted ? "5" : "0") << c.name;
    // Opening again for the same merge request and target answers the same pipeline.
    auto again =
        open(trigger(commit, "refs/heads/main", "merge_request_event", 5, "t1"), c.planned);
    // In the refused cases this proves that the merge request's own pipeline is found again, so no
    // third row appears.
    EXPECT_EQ(again.ID, mr.ID) << c.name;
    EXPECT_FALSE(again.Created) << c.name;
  }
}

// Adoption ties a push pipeline to one merge request and one target commit. After that, a moved
// target (t2) or another merge request (6) needs a new pipeline even though the jobs are equal.
TEST_F(Pipelines, AdoptedPipelineIsNotTakenByAnotherTarget) {
  auto push = open(trigger("c1"), twoJobs());
  ASSERT_EQ(open(trigger("c1", "refs/heads/main", "merge_request_event", 5, "t1"), twoJobs()).ID,
            push.ID);
  auto next = open(trigger("c1", "refs/heads/main", "merge_request_event", 5, "t2"), twoJobs());
  EXPECT_TRUE(next.Created) << "the push pipeline already ran against t1";
  // Opening for t2 must not rewrite the target of the earlier run.
  EXPECT_EQ(pipeColumn(push.ID, "target_sha"), "t1");
  auto other = open(trigger("c1", "refs/heads/main", "merge_request_event", 6, "t1"), twoJobs());
  EXPECT_TRUE(other.Created) << "another merge request's pipeline is not taken";
  EXPECT_EQ(pipeColumn(push.ID, "mr_id"), "5");
}

// Sixteen threads open the same trigger at once. All must get the same ID, and just one may report
// that it created the row.
TEST_F(Pipelines, ConcurrentOpeningsOfOneTriggerLeaveOnePipeline) {
  constexpr int kThreads = 16;
  std::vector<OpenedPipeline> got(kThreads);
  // Holds back the threads already started until the last one exists, so that the openings overlap
  // instead of running one by one.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Each thread writes only its own slot and the slots are read after the joins, so got needs
      // no lock. A failed call leaves its slot at the default value, which then shows in the ID
      // comparison or in the created count.
      auto p = OpenPipeline(s(), Ctx(), trigger("c1"), "ann", "t", twoJobs());
      if (p) got[i] = *p;
    });
  go = true;
  for (auto& t : threads) t.join();
  int created = 0;
  for (const auto& p : got) {
    EXPECT_EQ(p.ID, got[0].ID);
    // Created adds 0 or 1, so the sum is the number of threads that believe they made the
    // pipeline.
    created += p.Created;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(count("pipelines"), 1);
  // Two jobs rather than 32: the fifteen openings that lost the race must not leave jobs either.
  EXPECT_EQ(count("jobs"), 2);
}

// Stores a plain job beside one with many optional fields set, then checks typed values, raw
// columns and finally the whole definitions read back.
TEST_F(Pipelines, PlannedJobsAreStoredAsGiven) {
  NewJob full = needing(job("deploy", "deploy", 2), {"build", "lint"});
  full.Optional = {"lint"};
  full.Before = "set -e";
  full.After = "echo done";
  full.Variables = {{"A", "1"}, {"B", "two"}};
  full.ArtifactPaths = {"dist/app"};
  full.ArtifactExpire = std::chrono::milliseconds(90500);
  full.Timeout = std::chrono::seconds(600);
  full.Tags = {"docker"};
  full.CachePaths = {".cache"};
  full.CacheKey = "k";
  full.ResourceGroup = "prod";
  full.RetryMax = 2;
  full.RetryWhen = {"script_failure"};
  // The first service leaves its lists empty and the second fills them. The empty string after
  // --save is a real argument and must survive storage.
  full.Services = {{"postgres:16", "db", {}, {}, {}},
                   {"redis", "cache", {"--save", ""}, {"/bin/sh"}, {{"X", "y"}}}};
  full.Environment = "production";
  full.EnvironmentURL = "https://example.test";
  full.Interruptible = true;
  full.DoNotInterrupt = true;
  full.When = "manual";
  std::vector<NewJob> planned = {job("build", "build", 0), full};
  std::int64_t p = pipeline(planned);

  auto jobs = JobsByPipeline(s(), Ctx(), p);
  ASSERT_TRUE(jobs) << jobs.error().Text();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].Status, JobStatus::kQueued);
  EXPECT_EQ((*jobs)[0].When, "on_success");
  // A manual job starts as kManual, while the plain job above is queued at once.
  EXPECT_EQ((*jobs)[1].Status, JobStatus::kManual);
  EXPECT_EQ((*jobs)[1].ArtifactExpire, std::chrono::seconds(90)) << "the fraction is dropped";
  EXPECT_EQ((*jobs)[1].CommitSHA, "c1");
  EXPECT_EQ((*jobs)[1].Ref, "refs/heads/main");
  EXPECT_EQ((*jobs)[1].Attempt, 0);
  EXPECT_TRUE(base::IsZero((*jobs)[1].StartedAt));
  // Checks the stored text itself: empty command, entrypoint and variables are left out for
  // postgres, yet the empty argument of redis is kept.
  EXPECT_EQ(jobColumn((*jobs)[1].ID, "services_json"),
            R"([{"name":"postgres:16","alias":"db"},{"name":"redis","alias":"cache",)"
            R"("command":["--save",""],"entrypoint":["/bin/sh"],"variables":{"X":"y"}}])");
  // Empty collections are stored as an empty JSON object or array, not as empty text.
  EXPECT_EQ(jobColumn((*jobs)[0].ID, "variables_json"), "{}");
  EXPECT_EQ(jobColumn((*jobs)[0].ID, "services_json"), "[]");

  // Read back, the definitions are what planning gave (with its when and whole seconds).
  planned[0].When = "on_success";
  planned[1].ArtifactExpire = std::chrono::seconds(90);
  // Once the default when and the dropped half second are allowed for, the stored jobs must equal
  // the plan, in the same order.
  EXPECT_EQ(jobsToNew(*jobs), planned);
}

// The third job repeats the name of the first. The opening must be undone as a whole, so neither
// the pipeline row nor jobs a and b remain.
TEST_F(Pipelines, RepeatedJobNameStoresNothing) {
  auto p = OpenPipeline(s(), Ctx(), trigger("c1"), "ann", "t", {job("a"), job("b"), job("a")});
  EXPECT_FALSE(p);
  EXPECT_EQ(count("pipelines"), 0);
  EXPECT_EQ(count("jobs"), 0);
}

// An unusable pipeline file is recorded under the same identity rules as a real pipeline: an empty
// source counts as push, a repeat finds the first row, and a merge request adopts it.
TEST_F(Pipelines, ConfigFailureIsOneFailedPipelineWithOneJob) {
  auto first = RecordConfigFailure(s(), Ctx(), trigger("c1", "refs/heads/main", ""), "bad yaml\n");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Created);
  auto again = RecordConfigFailure(s(), Ctx(), trigger("c1"), "bad yaml\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(count("pipelines"), 1);
  EXPECT_EQ(count("jobs"), 1);
  EXPECT_EQ(pipeColumn(first->ID, "status"), "failed");
  EXPECT_EQ(pipeColumn(first->ID, "source"), "push");
  // RecordConfigFailure is given no actor, so the column stays empty.
  EXPECT_EQ(pipeColumn(first->ID, "actor"), "");
  // The pipeline is finished from the start but never ran, hence an end time without a start time.
  EXPECT_NE(pipeColumn(first->ID, "finished_at"), "NULL");
  EXPECT_EQ(pipeColumn(first->ID, "started_at"), "NULL");

  auto jobs = *JobsByPipeline(s(), Ctx(), first->ID);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Name, "wend-ci-cd");
  EXPECT_EQ(jobs[0].Status, JobStatus::kFailed);
  EXPECT_EQ(jobs[0].Image, "alpine:3.20");
  EXPECT_EQ(jobs[0].Script, "exit 1");
  EXPECT_EQ(jobs[0].Log, "bad yaml\n");
  // No reason is set; the message that was passed in is kept in the job's log.
  EXPECT_EQ(jobs[0].Reason, JobReason::kNone);
  EXPECT_FALSE(base::IsZero(jobs[0].FinishedAt));

  // A merge request on the same commit takes the failed push pipeline over.
  auto mr = RecordConfigFailure(
      s(), Ctx(), trigger("c1", "refs/heads/main", "merge_request_event", 5, "t1"), "x");
  ASSERT_TRUE(mr);
  EXPECT_EQ(mr->ID, first->ID);
  EXPECT_FALSE(mr->Created);
  EXPECT_EQ(pipeColumn(first->ID, "mr_id"), "5");
  EXPECT_EQ(pipeColumn(first->ID, "target_sha"), "t1");
  EXPECT_EQ(count("pipelines"), 1);
}

TEST_F(Pipelines, ListsAndLookups) {
  std::int64_t a = pipeline(twoJobs(), "abc123", "refs/heads/main");
  std::int64_t b = pipeline(twoJobs(), "abd999", "refs/heads/dev");
  // Has the commit and jobs of the first pipeline but another ref, so it is not an adoption; the
  // list below expects three rows.
  std::int64_t c =
      open(trigger("abc123", "refs/heads/feature", "merge_request_event", 7, "t"), twoJobs()).ID;
  // Same commit and ref as the first pipeline, but in repository 2, so it must stay out of every
  // result for repository 1.
  std::int64_t elsewhere =
      open(trigger("abc123", "refs/heads/main", "push", 0, "", 2), twoJobs()).ID;

  EXPECT_THAT(ids(*ListPipelines(s(), Ctx(), 1)), ElementsAre(c, b, a));
  struct Case {
    std::string name;
    PipelineFilter filter;
    std::vector<std::int64_t> want;
  };
  // A filter holds a commit prefix, a list of refs and a merge request. Refs and merge request
  // widen each other: main or 7 gives c and a. The prefix narrows: abd with main gives nothing,
  // since b has the prefix but sits on dev.
  const Case kCases[] = {
      {"empty filter is the list", {}, {c, b, a}},
      {"prefix", {"ab", {}, 0}, {c, b, a}},
      {"upper-case prefix", {"ABC", {}, 0}, {c, a}},
      {"whole id", {"abd999", {}, 0}, {b}},
      {"pattern characters match nothing", {"ab%", {}, 0}, {}},
      {"underscore matches nothing", {"a_c", {}, 0}, {}},
      {"non-hex matches nothing", {"xyz", {}, 0}, {}},
      {"refs", {"", {"refs/heads/dev", "refs/tags/dev"}, 0}, {b}},
      {"merge request", {"", {}, 7}, {c}},
      {"merge request or ref", {"", {"refs/heads/main"}, 7}, {c, a}},
      {"prefix and ref", {"abd", {"refs/heads/main"}, 0}, {}},
  };
  for (const auto& k : kCases) {
    auto found = FindPipelines(s(), Ctx(), 1, k.filter);
    ASSERT_TRUE(found) << k.name << ": " << found.error().Text();
    EXPECT_EQ(ids(*found), k.want) << k.name;
  }

  // Both a and c are on this commit in repository 1, and the newer one wins.
  EXPECT_EQ(LatestPipelineByCommit(s(), Ctx(), 1, "abc123")->ID, c);
  // Unlike the filter, this lookup wants the whole commit id and refuses a prefix.
  EXPECT_TRUE(LatestPipelineByCommit(s(), Ctx(), 1, "abc").error().Is(ErrNotFound));
  auto byID = PipelineByID(s(), Ctx(), 1, a);
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->Status, PipelineStatus::kQueued);
  EXPECT_EQ(byID->Source, "push");
  EXPECT_EQ(byID->CommitTitle, "a title");
  EXPECT_TRUE(base::IsZero(byID->FinishedAt));
  // The row exists, but under repository 2, so asking through repository 1 reads as not found.
  EXPECT_TRUE(PipelineByID(s(), Ctx(), 1, elsewhere).error().Is(ErrNotFound));
  // An unknown pipeline gives an empty job list, not an error.
  EXPECT_THAT(*JobsByPipeline(s(), Ctx(), 999), IsEmpty());
}

TEST_F(Pipelines, ListsStopAtFifty) {
  for (int i = 0; i < 55; ++i) {
    auto id = CreatePipeline(s(), Ctx(), 1, "c", "refs/heads/main", "", "ann", "t", {});
    ASSERT_TRUE(id) << id.error().Text();
  }
  EXPECT_EQ(count("pipelines"), 55) << "CreatePipeline has no duplicate test";
  EXPECT_EQ(pipeColumn(1, "source"), "") << "and keeps an empty source";
  auto list = *ListPipelines(s(), Ctx(), 1);
  ASSERT_EQ(list.size(), 50u);
  // Ids run from 1 to 55 and the newest come first, so the cut drops the five oldest.
  EXPECT_EQ(list.front().ID, 55);
  EXPECT_EQ(FindPipelines(s(), Ctx(), 1, {"", {"refs/heads/main"}, 0})->size(), 50u);
}

// Gives repository 1 a row in each table checked below, deletes it, and then reuses its id to show
// that nothing is inherited.
TEST_F(Pipelines, DeletingTheRepositoryLeavesNoCIRow) {
  std::int64_t p = pipeline(twoJobs());
  std::int64_t build = jobID(p, "build");
  auto token = CreateJobToken(s(), Ctx(), build);
  ASSERT_TRUE(token);
  ASSERT_TRUE(AddArtifact(s(), Ctx(), build, "dist/app", "/data/artifacts/1/dist/app", 3, {}));
  exec("INSERT INTO job_runs (job_id, runner_id, runner_name) VALUES (?, 1, 'box')", {build});
  auto release =
      CreateRelease(s(), Ctx(), 1, "v1", "c1", "v1", "", 0, build, {{"app", "/data/r/app", 3}});
  ASSERT_TRUE(release) << release.error().Text();
  // The same commit and ref in repository 2, so a deletion that did not filter by repository would
  // take these rows too.
  std::int64_t kept = open(trigger("c1", "refs/heads/main", "push", 0, "", 2), twoJobs()).ID;

  ASSERT_TRUE(DeleteRepo(s(), Ctx(), 1));
  // Repository 2 has rows in pipelines and jobs, so those two are counted for repository 1 alone;
  // the other five tables must be empty altogether.
  for (const char* table :
       {"pipelines", "jobs", "job_tokens", "artifacts", "job_runs", "releases", "release_assets"})
    EXPECT_EQ(one(std::string("SELECT COUNT(*) FROM ") + table +
                  (std::string(table) == "pipelines" || std::string(table) == "jobs"
                       ? " WHERE repo_id = 1"
                       : "")),
              "0")
        << table;
  EXPECT_EQ(count("jobs"), 2) << "the other repository keeps its jobs";
  EXPECT_EQ(pipeColumn(kept, "repo_id"), "2");

  // A repository given the same id starts clean; the old token opens nothing.
  exec(
      "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, created_at) "
      "VALUES (1, 'user', 1, 'again', 'main', '2026-01-01T00:00:00Z')");
  // A pipeline left behind under repo_id 1 would now show up as the new repository's own.
  EXPECT_THAT(*ListPipelines(s(), Ctx(), 1), IsEmpty());
  EXPECT_THAT(*ListReleases(s(), Ctx(), 1), IsEmpty());
  EXPECT_TRUE(JobByToken(s(), Ctx(), *token).error().Is(ErrNotFound));
}

}  // namespace
}  // namespace wendrix::store
