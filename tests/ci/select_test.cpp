// The jobs of one run: selection, parallel and matrix copies with their limits, needs on
// copies, and the order by stage. The folder cases/select shows whole pipelines.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

#include "testing.h"

namespace wendrix::ci {
namespace {

using L = std::vector<std::string>;

// Keeps the order of the jobs, so comparing the names checks the order as well.
L names(const std::vector<Job>& jobs) {
  L out;
  for (const Job& j : jobs) out.push_back(j.Name);
  return out;
}

Job makeJob(std::string name, std::string stage = "test") {
  Job j;
  j.Name = std::move(name);
  j.Stage = std::move(stage);
  j.When = "on_success";
  return j;
}

const Vars kPush = {
    {"CI_PIPELINE_SOURCE", "push"}, {"CI_COMMIT_BRANCH", "main"}, {"CI_COMMIT_REF_NAME", "main"}};

// Counts of 0 and 1 leave the job as it is, without a number in its name or node variables. From 2
// to 50 there is one numbered copy each, and more is an error.
TEST(Copies, Parallel) {
  Job j = makeJob("build");
  // The job's own CI_NODE_INDEX survives while there is no copying, but a copy overwrites it with
  // its number.
  j.Variables = {{"CI_NODE_INDEX", "mine"}, {"A", "1"}};
  for (int n : {0, 1}) {
    j.Parallel = n;
    auto copies = expandOne(j);
    ASSERT_TRUE(copies);
    ASSERT_EQ(copies->size(), 1u);
    EXPECT_EQ((*copies)[0].Name, "build");
    EXPECT_EQ((*copies)[0].Variables, j.Variables);
  }

  j.Parallel = 50;
  auto copies = expandOne(j);
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 50u);
  EXPECT_EQ(copies->front().Name, "build 1/50");
  EXPECT_EQ(copies->back().Name, "build 50/50");
  EXPECT_EQ(copies->back().Variables,
            (Vars{{"A", "1"}, {"CI_NODE_INDEX", "50"}, {"CI_NODE_TOTAL", "50"}}));
  // A copy no longer asks for copies, so expanding it again would leave it alone.
  EXPECT_EQ(copies->back().Parallel, 0);

  j.Parallel = 51;
  Result<std::vector<Job>> all = expandJobs({j});
  ASSERT_FALSE(all);
  // expandJobs puts the job name in front; the text from expandOne alone, as in MatrixLimits, has
  // no such prefix. The key of the error is kept.
  EXPECT_EQ(all.error().Text(), "job build: parallel creates 51 jobs; the maximum is 50");
  EXPECT_EQ(all.error().AsLocalised()->key, "ci.err.parallel");
}

// One copy is made for each combination of values, with the last key changing fastest.
TEST(Copies, Matrix) {
  Job j = makeJob("test");
  j.Variables = {{"OS", "any"}, {"KEEP", "k"}};
  j.Matrix = {{{"OS", "V"}, {{"linux", "mac"}, {"1", "2"}}}};
  auto copies = expandOne(j);
  ASSERT_TRUE(copies);
  EXPECT_EQ(names(*copies),
            (L{"test: [linux, 1]", "test: [linux, 2]", "test: [mac, 1]", "test: [mac, 2]"}));
  // Index 2 is the third copy, and CI_NODE_INDEX counts from 1. The matrix value mac replaces the
  // job's own OS, while KEEP is inherited.
  EXPECT_EQ((*copies)[2].Variables, (Vars{{"CI_NODE_INDEX", "3"},
                                          {"CI_NODE_TOTAL", "4"},
                                          {"KEEP", "k"},
                                          {"OS", "mac"},
                                          {"V", "1"}}));
  EXPECT_TRUE((*copies)[2].Matrix.empty());

  // Entries are not multiplied with each other: 3 and 4 combinations make 7 copies.
  j.Matrix = {{{"A"}, {{"1", "2", "3"}}}, {{"B", "C"}, {{"x", "y"}, {"p", "q"}}}};
  copies = expandOne(j);
  ASSERT_TRUE(copies);
  // The second entry gives 2 x 2 = 4 combinations, added to the 3 of the first. The numbering runs
  // on across both, so the total is 7 for each copy.
  EXPECT_EQ(copies->size(), 7u);
  EXPECT_EQ(copies->back().Name, "test: [y, q]");
  EXPECT_EQ(copies->back().Variables.at("CI_NODE_TOTAL"), "7");
}

TEST(Copies, MatrixLimits) {
  struct Case {
    std::string name;
    std::vector<MatrixSpec> matrix;
    std::string error;
  };
  // Enough keys of two values each to count past the largest 64-bit number.
  MatrixSpec huge;
  // One such entry has 2^70 combinations, more than the limit of 2^63 - 1. Using it twice below
  // means that the sum over entries must not wrap either.
  for (int i = 0; i < 70; ++i) {
    huge.Keys.push_back("K" + std::to_string(i));
    huge.Vals.push_back({"a", "b"});
  }
  // The count stops at this value, and the message shows it. A wrapped count could come out small
  // enough to pass the limit.
  const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
  // A key without values makes the product 1 x 0 = 0. Zero copies are an error too, so a job
  // cannot vanish silently.
  const Case kCases[] = {
      {"a key without values",
       {{{"A", "B"}, {{"1"}, {}}}},
       "parallel creates 0 jobs; the maximum is 50"},
      {"an entry without keys", {{{}, {}}}, "parallel creates 0 jobs; the maximum is 50"},
      {"51 combinations", {{{"A"}, {L(51, "v")}}}, "parallel creates 51 jobs; the maximum is 50"},
      {"a count that would wrap",
       {huge, huge},
       "parallel creates " + max + " jobs; the maximum is 50"},
  };
  for (const Case& c : kCases) {
    Job j = makeJob("m");
    j.Matrix = c.matrix;
    Result<std::vector<Job>> copies = expandOne(j);
    ASSERT_FALSE(copies) << c.name;
    EXPECT_EQ(copies.error().Text(), c.error) << c.name;
  }
}

TEST(Copies, Cartesian) {
  std::vector<matrixCombo> combos = cartesian({"A", "B"}, {{"1", "2"}, {"x", "y"}});
  std::vector<L> values;
  for (const matrixCombo& c : combos) values.push_back(c.values);
  EXPECT_EQ(values, (std::vector<L>{{"1", "x"}, {"1", "y"}, {"2", "x"}, {"2", "y"}}));
  EXPECT_EQ(combos[1].vars, (Vars{{"A", "1"}, {"B", "y"}}));
  // No keys give no combinations, not a single empty one.
  EXPECT_TRUE(cartesian({}, {}).empty());
  EXPECT_TRUE(cartesian({"A", "B"}, {{"1"}, {}}).empty());
}

// A need on a copied job becomes needs on all its copies, in the same place in the list, and the
// optional list is rewritten likewise. A name that no job bears, such as other, is left as it is.
TEST(Copies, NeedsOnCopiesAndDuplicateNames) {
  Job build = makeJob("build");
  build.Parallel = 2;
  Job deploy = makeJob("deploy");
  deploy.NeedsSet = true;
  deploy.Needs = {"build", "other", "single"};
  deploy.Optional = {"build"};
  Job single = makeJob("single");
  // One copy keeps the plain name, so the need on single stays valid unchanged.
  single.Parallel = 1;
  auto jobs = expandJobs({build, single, deploy});
  ASSERT_TRUE(jobs);
  const Job& d = jobs->back();
  EXPECT_EQ(d.Needs, (L{"build 1/2", "build 2/2", "other", "single"}));
  EXPECT_EQ(d.Optional, (L{"build 1/2", "build 2/2"}));

  // A copy name that another job already bears.
  Result<std::vector<Job>> dup = expandJobs({makeJob("build 1/2"), build});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "duplicate job \"build 1/2\"");
  EXPECT_EQ(dup.error().AsLocalised()->key, "ci.err.jobDup");
}

// Jobs are filtered first, and then the needs on jobs that were dropped are settled: optional ones
// are removed, the others remain.
TEST(Select, NeedsOnJobsOutsideTheRun) {
  Pipeline p;
  p.Stages = {"build", "test"};
  Job tagged = makeJob("tagged", "build");
  // The run is a push to a branch, so this job is not selected.
  tagged.Only = {"tags"};
  Job hard = makeJob("hard");
  hard.NeedsSet = true;
  hard.Needs = {"tagged"};
  Job soft = makeJob("soft");
  soft.NeedsSet = true;
  soft.Needs = {"tagged", "kept"};
  soft.Optional = {"tagged", "kept"};
  Job kept = makeJob("kept", "build");
  // Select fills an empty when with on_success, as checked below.
  kept.When = "";
  p.Jobs = {tagged, hard, soft, kept};

  Result<std::vector<Job>> jobs = p.Select(kPush, nullptr, nullptr, false);
  ASSERT_TRUE(jobs) << jobs.error().Text();
  // kept is last in the pipeline but comes first here, because its stage build precedes test.
  EXPECT_EQ(names(*jobs), (L{"kept", "hard", "soft"}));
  EXPECT_EQ((*jobs)[0].When, "on_success");
  // A need that is not optional stays, and the gate fails the job for it.
  EXPECT_EQ((*jobs)[1].Needs, L{"tagged"});
  EXPECT_EQ(Gate(*jobs, {}, (*jobs)[1]), Decision::kFail);
  // An optional one goes; the optional list and the needs flag stay.
  EXPECT_EQ((*jobs)[2].Needs, L{"kept"});
  EXPECT_EQ((*jobs)[2].Optional, (L{"tagged", "kept"}));
  EXPECT_TRUE((*jobs)[2].NeedsSet);

  // Nothing selected is no error.
  p.Jobs = {tagged};
  jobs = p.Select(kPush, nullptr, nullptr, false);
  ASSERT_TRUE(jobs);
  EXPECT_TRUE(jobs->empty());
}

// A job without rules or lists joins a merge-request pipeline when a workflow rule matches that
// run.
TEST(Select, MergeRequestAdmission) {
  Vars mr = kPush;
  mr["CI_PIPELINE_SOURCE"] = "merge_request_event";
  Pipeline p;
  p.Jobs = {makeJob("plain")};
  // An error becomes the only name in the list, so it shows up in the comparison instead of
  // looking like an empty selection.
  auto run = [&](const Vars& vars) {
    Result<std::vector<Job>> jobs = p.Select(vars, nullptr, nullptr, false);
    return jobs ? names(*jobs) : L{jobs.error().Text()};
  };
  EXPECT_EQ(run(mr), L{});  // No workflow rules: not admitted.
  p.Workflow = {Rule{.If = "$CI_PIPELINE_SOURCE == \"merge_request_event\""}};
  EXPECT_EQ(run(mr), L{"plain"});
  // A workflow rule that cannot be evaluated admits nothing, and is no error here.
  p.Workflow = {Rule{.If = "$CI_PIPELINE_SOURCE =~ $MISSING"}};
  EXPECT_EQ(run(mr), L{});
  // Outside merge-request pipelines the workflow rules play no part.
  p.Workflow = {Rule{.When = "never"}};
  EXPECT_EQ(run(kPush), L{"plain"});
}

// The sort is stable: lint stays before pack. Stages missing from the list go to the end in their
// existing order and are not grouped or sorted by name.
TEST(Select, ByStage) {
  std::vector<Job> jobs = {makeJob("test", "test"), makeJob("odd1", "odd"),
                           makeJob("lint", "build"), makeJob("odd2", "other"),
                           makeJob("pack", "build")};
  byStage({"build", "test"}, jobs);
  EXPECT_EQ(names(jobs), (L{"lint", "pack", "test", "odd1", "odd2"}));
  // Without a stage list the order stays.
  jobs = {makeJob("b", "z"), makeJob("a", "a")};
  byStage({}, jobs);
  EXPECT_EQ(names(jobs), (L{"b", "a"}));
}

// The gate written as plainly as its rules read, to hold the faster one to.
Decision plainGate(const std::vector<Job>& jobs, const Statuses& statuses, const Job& job) {
  // Collects the jobs that must be finished first: the named needs if NeedsSet is true, even when
  // the list is empty, otherwise the jobs of earlier stages.
  std::vector<const Job*> before;
  if (job.NeedsSet) {
    for (const std::string& need : job.Needs) {
      const Job* found = nullptr;
      for (const Job& j : jobs)
        if (!found && j.Name == need) found = &j;
      if (found) {
        before.push_back(found);
      } else if (std::find(job.Optional.begin(), job.Optional.end(), need) == job.Optional.end()) {
        // A missing need that is not optional fails the job at once, before statuses or the when
        // are looked at.
        return Decision::kFail;
      }
    }
  } else {
    std::map<std::string, std::size_t> rank;
    // A stage ranks by its first appearance among the jobs. emplace leaves a known stage alone, so
    // s2, s5, s2, s1 give the ranks 0, 1 and 2.
    for (const Job& j : jobs) rank.emplace(j.Stage, rank.size());
    // A stage that no job has gets rank 0, so nothing comes before it.
    std::size_t mine = rank.count(job.Stage) ? rank[job.Stage] : 0;
    for (const Job& j : jobs)
      if (rank[j.Stage] < mine) before.push_back(&j);
  }
  bool skipped = false, failed = false, blocking = false;
  for (const Job* j : before) {
    // A job without a status reads as empty text, which ends in kWait below.
    std::string s = statuses.count(j->Name) ? statuses.at(j->Name) : "";
    if (s == "success") continue;
    if (s == "skipped") {
      // A skipped job matters only when it is named as a need; between stages it is passed over.
      skipped = skipped || job.NeedsSet;
    } else if (s == "failed" || s == "canceled") {
      failed = true;
      // A failure that is allowed still counts for on_failure, but does not hold back the
      // following jobs.
      blocking = blocking || !j->AllowFailure;
    } else if (!(s == "manual" && j->AllowFailure)) {
      // Returned before the when is read, so even an always job waits for unfinished ones. A
      // manual job holds up others unless it may fail.
      return Decision::kWait;
    }
  }
  if (job.When == "always") return Decision::kReady;
  if (job.When == "on_failure") return failed ? Decision::kReady : Decision::kSkip;
  return blocking || skipped ? Decision::kSkip : Decision::kReady;
}

TEST(Gate, AgreesWithItsRulesOnMixedPipelines) {
  // The fixed seed gives the same pipelines on each run, so a reported round and job can be
  // reproduced.
  std::mt19937 rng(7);
  // Plain modulo is used because the results of the standard distributions differ between library
  // implementations.
  auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
  const char* const kStatuses[] = {"success", "failed",  "canceled", "skipped",
                                   "manual",  "running", "created",  ""};
  const char* const kWhen[] = {"on_success", "on_failure", "always", "manual", ""};
  for (int round = 0; round < 300; ++round) {
    // Few or many stages, in any order, and few or many needs, some of them missing.
    std::size_t count = 1 + pick(40), stages = 1 + pick(round % 2 ? 3 : 30);
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < count; ++i) {
      Job j = makeJob("j" + std::to_string(i), "s" + std::to_string(pick(stages)));
      j.When = kWhen[pick(5)];
      j.AllowFailure = pick(3) == 0;
      if (pick(2)) {
        j.NeedsSet = true;
        for (std::size_t k = pick(round % 3 ? 4 : 20); k > 0; --k) {
          // The range runs three past the last job, so some needs name no job. A job may also draw
          // itself or the same need twice.
          std::string need = "j" + std::to_string(pick(count + 3));
          j.Needs.push_back(need);
          if (pick(2)) j.Optional.push_back(need);
        }
      }
      jobs.push_back(std::move(j));
    }
    Statuses statuses;
    // About one job in five gets no entry at all, which is a different case from an entry with
    // empty text.
    for (const Job& j : jobs)
      if (pick(5)) statuses[j.Name] = kStatuses[pick(8)];
    for (const Job& j : jobs)
      ASSERT_EQ(DecisionText(Gate(jobs, statuses, j)), DecisionText(plainGate(jobs, statuses, j)))
          << "round " << round << ", job " << j.Name;
    // A job whose stage no job of the list has waits for nothing.
    Job stranger = makeJob("stranger", "nowhere");
    EXPECT_EQ(Gate(jobs, statuses, stranger), Decision::kReady);
  }
}

}  // namespace
}  // namespace wendrix::ci
