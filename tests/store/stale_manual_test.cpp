// Expiry of manual jobs nobody plays: the installation's day count and a repository's effective
// one, the superseded rule (a newer pipeline of the same ref and merge request) and the age
// rule, with the clock handed in so no test waits.
#include "store/ci/stale_manual.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "cifixture.h"
#include "store/ci/pipeline_retry.h"
#include "store/repo_stale.h"

namespace wendrix::store::testing {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The clock every expiry here is handed: the test's start, so pipelines opened by the tests
// are young unless a test dates them back.
const base::Time kNow = base::Now();
const std::string kAt = base::FormatRFC3339(kNow);

class StaleManual : public CIStoreTest {
 protected:
  // A pipeline whose "deploy" job waits for a person; rolled up, so it is in "manual".
  std::int64_t waiting(const PipelineKey& k) {
    std::int64_t id = open(k, {job("build", "build"), when(job("deploy", "deploy"), "manual")}).ID;
    EXPECT_TRUE(RefreshPipelineStatus(s(), Ctx(), id));
    setJob(id, "build", "success");
    EXPECT_TRUE(RefreshPipelineStatus(s(), Ctx(), id));
    return id;
  }
  void createdAt(std::int64_t pipeline_id, const std::string& at) {
    exec("UPDATE pipelines SET created_at = ? WHERE id = ?", {at, pipeline_id});
  }
  std::vector<ExpiredManual> sweep(base::Time now = kNow) {
    std::vector<ExpiredManual> out;
    auto done = SweepStaleManual(s(), Ctx(), now, out);
    EXPECT_TRUE(done) << done.error().Text();
    return out;
  }
  std::vector<ExpiredManual> superseded(std::int64_t repo, const std::string& ref,
                                        std::int64_t new_id) {
    std::vector<ExpiredManual> out;
    auto done = ExpireSupersededManual(s(), Ctx(), repo, ref, new_id, kNow, out);
    EXPECT_TRUE(done) << done.error().Text();
    return out;
  }
  void setInstance(const std::string& text) {
    exec(
        "INSERT INTO instance_settings (key, value) VALUES ('stale_manual_days', ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {text});
  }
};

TEST_F(StaleManual, TheInstanceValue) {
  auto days = StaleManualDays(s(), Ctx());
  ASSERT_TRUE(days) << days.error().Text();
  EXPECT_EQ(*days, 7) << "no row";
  struct Case {
    const char* stored;
    std::int64_t want;
  };
  const Case kCases[] = {{"abc", 7}, {"-3", 7},  {"", 7},       {"12x", 7},
                         {"0", 0},   {"12", 12}, {"3650", 3650}};
  for (const auto& c : kCases) {
    setInstance(c.stored);
    EXPECT_EQ(*StaleManualDays(s(), Ctx()), c.want) << c.stored;
  }

  struct Set {
    std::int64_t days;
    bool ok;
  };
  const Set kSets[] = {{3651, false}, {-1, false}, {0, true}, {3650, true}, {30, true}};
  for (const auto& c : kSets) {
    setInstance("5");
    auto set = SetStaleManualDays(s(), Ctx(), c.days);
    EXPECT_EQ(set.has_value(), c.ok) << c.days;
    if (!set) {
      EXPECT_EQ(set.error().Text(), "stale manual days out of range") << c.days;
    }
    EXPECT_EQ(*StaleManualDays(s(), Ctx()), c.ok ? c.days : 5) << c.days;
  }
  EXPECT_EQ(count("instance_settings WHERE key = 'stale_manual_days'"), 1);
}

TEST_F(StaleManual, TheRepositoryValueOverridesTheInstance) {
  struct Case {
    std::int64_t repo, instance, want;
  };
  const Case kCases[] = {{-1, 30, 30}, {0, 30, 0}, {5, 0, 5}, {-1, 0, 0}, {3650, 7, 3650}};
  for (const auto& c : kCases) {
    ASSERT_TRUE(SetRepoStaleManualDays(s(), Ctx(), 1, c.repo));
    ASSERT_TRUE(SetStaleManualDays(s(), Ctx(), c.instance));
    EXPECT_EQ(EffectiveStaleDays(c.repo, c.instance), c.want);
    auto got = EffectiveStaleManualDays(s(), Ctx(), 1);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.repo << " over " << c.instance;
  }
  EXPECT_FALSE(EffectiveStaleManualDays(s(), Ctx(), 99)) << "no such repository";
}

TEST_F(StaleManual, ANewerPipelineExpiresTheManualJobsItSupersedes) {
  // deploy is manual and may not fail, so "smoke" waits behind it; "poke" is manual but may
  // fail, so "after" does not wait for it and stays queued.
  const std::int64_t old =
      open(trigger("c1"),
           {job("build", "build"), when(job("deploy", "deploy"), "manual"),
            needing(job("smoke", "verify"), {"deploy"}),
            when(job("poke", "deploy"), "manual", true), needing(job("after", "verify"), {"poke"})})
          .ID;
  setJob(old, "build", "success");
  ASSERT_TRUE(RefreshPipelineStatus(s(), Ctx(), old));
  const std::int64_t other_ref = waiting(trigger("c1", "refs/heads/topic"));
  const std::int64_t other_repo = waiting(trigger("c1", "refs/heads/main", "push", 0, "", 2));
  const std::int64_t newer = open(trigger("c2"), {job("build", "build")}).ID;

  auto reports = superseded(1, "refs/heads/main", newer);
  EXPECT_THAT(reports, ElementsAre(ExpiredManual{1, old, "refs/heads/main", 3, "superseded"}));
  const std::string line =
      kAt + "\tmanual job expired (obsolete): a newer pipeline exists for the same ref\n";
  for (const char* name : {"deploy", "smoke", "poke"}) {
    const std::int64_t id = jobID(old, name);
    EXPECT_EQ(jobColumn(id, "status"), "canceled") << name;
    EXPECT_EQ(jobColumn(id, "failure_reason"), "canceled_by_newer_pipeline") << name;
    EXPECT_THAT(jobColumn(id, "log"), EndsWith(line)) << name;
    EXPECT_EQ(jobColumn(id, "finished_at"), kAt) << name;
  }
  EXPECT_EQ(jobStatus(old, "after"), "queued") << "its manual predecessor may fail";
  EXPECT_EQ(jobStatus(old, "build"), "success");
  EXPECT_EQ(jobStatus(other_ref, "deploy"), "manual") << "another ref";
  EXPECT_EQ(jobStatus(other_repo, "deploy"), "manual") << "another repository";
  EXPECT_TRUE(superseded(1, "refs/heads/main", newer).empty()) << "every job expires once";
}

TEST_F(StaleManual, WhatSupersedesWhat) {
  // A pipeline-file failure supersedes nothing; the next good pipeline does.
  const std::int64_t old = waiting(trigger("c1"));
  auto failed = RecordConfigFailure(s(), Ctx(), trigger("c2"), "broken");
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_TRUE(superseded(1, "refs/heads/main", failed->ID).empty());
  EXPECT_TRUE(sweep().empty()) << "the sweep does not count it either";
  EXPECT_EQ(jobStatus(old, "deploy"), "manual");
  const std::int64_t good = open(trigger("c3"), {job("build")}).ID;
  EXPECT_THAT(superseded(1, "refs/heads/main", good),
              ElementsAre(ExpiredManual{1, old, "refs/heads/main", 1, "superseded"}));

  // A push pipeline and a merge-request pipeline of one branch leave each other alone; a
  // newer pipeline of the same merge request does supersede.
  const std::string topic = "refs/heads/topic";
  const std::int64_t mr_old = waiting(trigger("m1", topic, "merge_request_event", 5, "t1"));
  const std::int64_t push = waiting(trigger("p1", topic));
  EXPECT_TRUE(superseded(1, topic, push).empty()) << "a push does not supersede an MR pipeline";
  const std::int64_t mr_new =
      open(trigger("m2", topic, "merge_request_event", 5, "t1"), {job("build")}).ID;
  EXPECT_THAT(superseded(1, topic, mr_new),
              ElementsAre(ExpiredManual{1, mr_old, topic, 1, "superseded"}));
  EXPECT_EQ(jobStatus(push, "deploy"), "manual") << "an MR pipeline does not supersede a push";
}

TEST_F(StaleManual, TheAgeRule) {
  struct Case {
    const char* name;
    std::int64_t repo;      // The repository's value (-1: inherit).
    std::int64_t instance;  // The installation's.
    std::string created;    // Of the pipeline.
    std::int64_t limit;     // 0: stays; else expires with this many days in its log line.
  };
  auto ago = [](hours h, seconds extra = seconds(0)) {
    return base::FormatRFC3339(kNow - h + extra);
  };
  const Case kCases[] = {
      {"exactly the limit ago", -1, 7, ago(hours(24 * 7)), 7},
      {"a second younger", -1, 7, ago(hours(24 * 7), seconds(1)), 0},
      {"much older", -1, 7, ago(hours(24 * 90)), 7},
      {"the instance switched it off", -1, 0, ago(hours(24 * 900)), 0},
      {"the repository never expires by age", 0, 30, ago(hours(24 * 900)), 0},
      {"the repository's 5 days while the instance is off", 5, 0, ago(hours(24 * 5)), 5},
      {"the repository's 5 days, one second short", 5, 0, ago(hours(24 * 5), seconds(1)), 0},
      {"the repository's longer limit", 30, 7, ago(hours(24 * 10)), 0},
      {"a creation time that does not parse", -1, 7, "long ago", 0},
  };
  int n = 0;
  for (const auto& c : kCases) {
    ASSERT_TRUE(SetRepoStaleManualDays(s(), Ctx(), 1, c.repo));
    ASSERT_TRUE(SetStaleManualDays(s(), Ctx(), c.instance));
    // Each case on a ref of its own, so no pipeline supersedes another.
    const std::string ref = "refs/heads/case" + std::to_string(++n);
    const std::int64_t id = waiting(trigger("c" + std::to_string(n), ref));
    createdAt(id, c.created);
    auto reports = sweep();
    std::vector<ExpiredManual> mine;
    for (const auto& r : reports)
      if (r.PipelineID == id) mine.push_back(r);
    if (c.limit == 0) {
      EXPECT_TRUE(mine.empty()) << c.name;
      EXPECT_EQ(jobStatus(id, "deploy"), "manual") << c.name;
      // Set it aside, so later cases' settings do not reach it.
      setJob(id, "deploy", "skipped");
      ASSERT_TRUE(RefreshPipelineStatus(s(), Ctx(), id));
      continue;
    }
    EXPECT_THAT(mine, ElementsAre(ExpiredManual{1, id, ref, 1, "stale"})) << c.name;
    const std::int64_t job = jobID(id, "deploy");
    EXPECT_EQ(jobColumn(job, "status"), "canceled") << c.name;
    EXPECT_EQ(jobColumn(job, "failure_reason"), "canceled_stale_manual") << c.name;
    EXPECT_THAT(jobColumn(job, "log"),
                EndsWith(kAt +
                         "\tmanual job expired (obsolete): the pipeline waited only for manual "
                         "action for more than " +
                         std::to_string(c.limit) + " days\n"))
        << c.name;
    EXPECT_EQ(jobColumn(job, "finished_at"), kAt) << c.name;
    EXPECT_EQ(pipeColumn(id, "status"), "canceled") << c.name << ": rolled up";
  }
}

// A pipeline opened with nothing but manual jobs waits for people from the start: it is
// "manual" without any roll-up or run, and the age rule finds it. One whose jobs wait for a
// runner stays "queued" until its first job starts.
TEST_F(StaleManual, APipelineOfManualJobsIsManualFromItsStart) {
  ASSERT_TRUE(SetStaleManualDays(s(), Ctx(), 2));
  struct Case {
    const char* name;
    std::vector<NewJob> jobs;
    std::string status;  // Right after the opening.
    bool expires;
  };
  const Case kCases[] = {
      {"one manual job", {when(job("deploy"), "manual")}, "manual", true},
      {"a manual job that may fail", {when(job("deploy"), "manual", true)}, "manual", true},
      {"a queued job behind a manual one",
       {when(job("gate", "a"), "manual"), job("ship", "b")},
       "manual",
       true},
      {"a job for a runner beside a manual one",
       {job("build", "a"), when(job("deploy", "a"), "manual")},
       "queued",
       false},
      {"a job for a runner", {job("build")}, "queued", false},
  };
  int n = 0;
  std::vector<std::int64_t> ids;
  for (const auto& c : kCases) {
    ++n;
    const std::int64_t id =
        open(trigger("c" + std::to_string(n), "refs/heads/case" + std::to_string(n)), c.jobs).ID;
    ids.push_back(id);
    EXPECT_EQ(pipeColumn(id, "status"), c.status) << c.name;
    EXPECT_EQ(pipeColumn(id, "finished_at"), "NULL") << c.name;
    createdAt(id, base::FormatRFC3339(kNow - hours(24 * 3)));
  }
  auto reports = sweep();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const bool expired = std::any_of(reports.begin(), reports.end(), [&](const auto& r) {
      return r.PipelineID == ids[i] && r.Reason == "stale";
    });
    EXPECT_EQ(expired, kCases[i].expires) << kCases[i].name;
    if (kCases[i].expires) {
      EXPECT_EQ(jobColumn(jobID(ids[i], kCases[i].jobs[0].Name), "failure_reason"),
                "canceled_stale_manual")
          << kCases[i].name;
      EXPECT_NE(pipeColumn(ids[i], "status"), "manual") << kCases[i].name;
    }
  }
  // A copy of a pipeline of manual jobs (a retry of all its jobs) waits for people too.
  const std::int64_t first = open(trigger("c9", "refs/heads/copy"), kCases[0].jobs).ID;
  auto copy = ClonePipeline(s(), Ctx(), 1, first);
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ(pipeColumn(*copy, "status"), "manual");
}

TEST_F(StaleManual, TheSweepLeavesPipelinesThatDoNotWaitOnlyForPeople) {
  ASSERT_TRUE(SetStaleManualDays(s(), Ctx(), 1));
  // A manual job in a pipeline that is still running: the pipeline does not wait only for
  // manual action, so the age rule leaves it however old it is.
  const std::int64_t busy =
      open(trigger("c1"), {job("build", "build"), when(job("deploy", "deploy"), "manual")}).ID;
  setJob(busy, "build", "running");
  ASSERT_TRUE(RefreshPipelineStatus(s(), Ctx(), busy));
  ASSERT_EQ(pipeColumn(busy, "status"), "running");
  createdAt(busy, "2020-01-01T00:00:00Z");
  // A pipeline without manual jobs.
  const std::int64_t plain = open(trigger("c1", "refs/heads/plain"), {job("build")}).ID;
  createdAt(plain, "2020-01-01T00:00:00Z");
  EXPECT_TRUE(sweep().empty());
  EXPECT_EQ(jobStatus(busy, "deploy"), "manual");
  EXPECT_EQ(jobStatus(plain, "build"), "queued");
}

TEST_F(StaleManual, TheSweepReportsSupersededPipelinesFirst) {
  // Three pipelines on main that nothing expired when they opened, and an old one elsewhere.
  const std::int64_t aged = waiting(trigger("c0", "refs/heads/old"));
  createdAt(aged, base::FormatRFC3339(kNow - hours(24 * 8)));
  const std::int64_t first = waiting(trigger("c1"));
  const std::int64_t second = waiting(trigger("c2"));
  const std::int64_t third = waiting(trigger("c3"));
  EXPECT_THAT(sweep(), ElementsAre(ExpiredManual{1, first, "refs/heads/main", 1, "superseded"},
                                   ExpiredManual{1, second, "refs/heads/main", 1, "superseded"},
                                   ExpiredManual{1, aged, "refs/heads/old", 1, "stale"}));
  EXPECT_EQ(jobStatus(third, "deploy"), "manual") << "the newest pipeline keeps its job";
  EXPECT_TRUE(sweep().empty()) << "nothing expires twice";
}

}  // namespace
}  // namespace wendrix::store::testing
