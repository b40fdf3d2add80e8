// Templates, inheritance from the default section, and the final checks of a parsed file with
// the completions they make.
#include <gtest/gtest.h>

#include "testing.h"

namespace wendrix::ci {
namespace {

using testing::Lines;
using testing::Parse;
using L = std::vector<std::string>;

// Returns a pointer into `p.Jobs`, so it holds only while that pipeline lives unchanged. The first
// job of the name wins. A missing name is recorded as a failure and gives null without ending the
// test, so callers check the pointer before they use it.
const Job* find(const Pipeline& p, std::string_view name) {
  for (const Job& j : p.Jobs)
    if (j.Name == name) return &j;
  ADD_FAILURE() << "no job " << name;
  return nullptr;
}

// The numbers beside the snippet are its file lines, which the finding's prefix refers to. Each
// key is followed through three jobs: one that leaves most keys to its templates, one that writes
// its own, and one with a single template.
TEST(Extends, TemplatesInOrderThenTheDefault) {
  Parsed p = Parse(
      "default:\n"                       // 1
      "  image: X\n"                     // 2
      "  retry: 1\n"                     // 3
      ".a:\n"                            // 4
      "  script: [from-a]\n"             // 5
      "  variables: {A: '1', B: '1'}\n"  // 6
      ".b:\n"                            // 7
      "  script: [from-b]\n"             // 8
      "  image: Y\n"                     // 9
      "  tags: [b]\n"                    // 10
      "  variables: {C: b, A: b}\n"      // 11
      "  retry: 2\n"                     // 12
      "build:\n"                         // 13
      "  extends: [.a, .b]\n"            // 14
      "  variables: {B: '2'}\n"          // 15
      "own:\n"                           // 16
      "  extends: [.a, .b]\n"            // 17
      "  script: [mine]\n"               // 18
      "  retry: many\n"                  // 19
      "only-b:\n"                        // 20
      "  extends: .b\n");                // 21
  EXPECT_EQ(Lines(p.issues), L{"19 ci.err.retry: retry must be a number from 0 to 2, or max and "
                               "when"});
  // `build`, `own` and `only-b` remain. The default section and the names with a leading dot are
  // not jobs to run.
  EXPECT_EQ(p.pipeline.Jobs.size(), 3u);

  // The first template wins; through .a the default's image arrives before .b's.
  const Job* build = find(p.pipeline, "build");
  ASSERT_TRUE(build);
  EXPECT_EQ(build->Script, L{"from-a"});
  EXPECT_EQ(build->Image, "X");
  EXPECT_EQ(build->Tags, L{"b"});
  // Retry takes the same way as the image: .a has no retry, so it brings the default's 1, and the
  // 2 of .b comes too late.
  EXPECT_EQ(build->Retry.Max, 1);
  // Variables gather from every template; the job wins, then the earlier template.
  EXPECT_EQ(build->Variables, (Vars{{"A", "1"}, {"B", "2"}, {"C", "b"}}));

  // Its own keys beat every template, also one whose value was refused.
  const Job* own = find(p.pipeline, "own");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Script, L{"mine"});
  // The refused `many` leaves 0, and the key still counts as written, so neither .b's 2 nor the
  // default's 1 moves in.
  EXPECT_EQ(own->Retry.Max, 0);

  const Job* onlyB = find(p.pipeline, "only-b");
  ASSERT_TRUE(onlyB);
  // Here .b is the only template, and its own image and retry beat the default's X and 1.
  EXPECT_EQ(onlyB->Image, "Y");
  EXPECT_EQ(onlyB->Retry.Max, 2);
}

// A broken `extends` is reported once, yet what can still be resolved is: each case names both the
// findings and the script that the job ends up with.
TEST(Extends, ChainsCyclesAndMissingTemplates) {
  struct Case {
    std::string_view name, yaml;
    // Each entry reads as line, key and English text; an empty list demands a parse without
    // findings.
    L findings;
    std::string job;  // A job to look at, and the script it ends with.
    L script;
  };
  const Case kCases[] = {
      {"a chain of templates",
       ".a:\n  script: [a]\n  image: img\n.b:\n  extends: .a\n.c:\n  extends: [.b]\n"
       "build:\n  extends: .c\n",
       {},
       "build",
       {"a"}},
      {"templates that extend each other",
       ".a:\n  extends: .b\n  script: [a]\n.b:\n  extends: .a\n  image: img\n"
       "build:\n  extends: .b\n",
       {"2 ci.err.extendsCycle: cycle in extends at .a"},
       "build",
       {"a"}},
      {"a job that extends itself",
       "build:\n  extends: build\n  image: img\n  script: [x]\n",
       {"2 ci.err.extendsCycle: cycle in extends at build"},
       "build",
       {"x"}},
      {"a missing template, and the default still applies",
       "default:\n  image: img\n  before_script: [b]\nbuild:\n  extends: [.missing, .a]\n"
       ".a:\n  script: [a]\n",
       {"5 ci.err.extends: job build extends unknown job .missing"},
       "build",
       {"a"}},
      {"template names are exact",
       ".A:\n  script: [a]\nbuild:\n  image: img\n  extends: ' .A'\n  script: [x]\n",
       {"4 ci.err.extends: job build extends unknown job  .A"},
       "build",
       {"x"}},
      {"a runnable job is a template too",
       "lint:\n  image: img\n  script: [lint]\ncheck:\n  extends: lint\n",
       {},
       "check",
       {"lint"}},
      {"a duplicate name: the first is the one templates see",
       ".t:\n  script: [first]\n.t:\n  script: [second]\nbuild:\n  image: img\n  extends: .t\n",
       {"4 ci.err.jobDup: duplicate job \".t\""},
       "build",
       {"first"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.yaml);
    EXPECT_EQ(Lines(p.issues), c.findings);
    const Job* j = find(p.pipeline, c.job);
    // `find` has already recorded a missing job. Skipping it here lets the later cases run, which
    // a fatal assertion in the loop would prevent.
    if (j) {
      EXPECT_EQ(j->Script, c.script);
    }
  }
}

// `build` is written once at the top level and once under `jobs`, which gives two findings but
// must not give two jobs.
TEST(Extends, DuplicateJobsKeepTheFirstDraftsResolution) {
  // The later draft of a name is reported; the first is resolved, and the later one overlays
  // only the keys it writes.
  Parsed p = Parse(
      "default: {image: img, tags: [d]}\n"
      "build:\n  script: [a]\n"
      "jobs:\n  build:\n    when: manual\n");
  EXPECT_EQ(Lines(p.issues), (L{"1 ci.err.both: use either top-level jobs or a jobs map",
                                "6 ci.err.jobDup: duplicate job \"build\""}));
  // Fatal, because the next line indexes the list.
  ASSERT_EQ(p.pipeline.Jobs.size(), 1u);
  const Job& j = p.pipeline.Jobs[0];
  // The later draft writes only `when`, so the script of the first and the tag it took from the
  // default both survive the overlay.
  EXPECT_EQ(j.Script, L{"a"});
  EXPECT_EQ(j.Tags, L{"d"});
  EXPECT_EQ(j.When, "manual");
}

// Chains as long as a large file can write are resolved without recursion.
TEST(Extends, LongChainsAndCycles) {
  // Deep enough that one stack frame for each link would be a real risk. The drafts are built
  // directly, so the test measures the resolution and not the YAML reader.
  constexpr int kLength = 30'000;
  std::vector<draft> drafts(kLength);
  for (int i = 0; i < kLength; ++i) {
    drafts[i].job.Name = "t" + std::to_string(i);
    // Each draft extends the next; the last one, t29999, extends nothing and ends the chain.
    if (i + 1 < kLength) drafts[i].extends = {"t" + std::to_string(i + 1)};
  }
  drafts.back().job.Script = {"deep"};
  // No parser ran here, so the set of written keys is filled by hand to match the field set above
  // it.
  drafts.back().present = {"script"};
  draft def;
  def.job.Image = "img";
  def.present = {"image"};
  Issues out;
  // The drafts are resolved in place, so the results are read from the same vector afterwards.
  applyExtends(drafts, def, out);
  EXPECT_TRUE(out.empty());
  // The script has to travel from t29999 through every link to reach t0.
  EXPECT_EQ(drafts.front().job.Script, L{"deep"});
  EXPECT_EQ(drafts.front().job.Image, "img");

  // The same length as needs, closed into a cycle at the end.
  std::vector<Job> jobs(kLength);
  for (int i = 0; i < kLength; ++i) {
    jobs[i].Name = "j" + std::to_string(i);
    // The remainder closes the ring: the last job, 29999, needs (29999 + 1) % 30000 = 0, which is
    // j0.
    jobs[i].Needs = {"j" + std::to_string((i + 1) % kLength)};
  }
  std::optional<Issue> cycle = detectCycles(jobs);
  ASSERT_TRUE(cycle);
  // A ring has no natural start; the job reported is the one that comes first in the list.
  EXPECT_EQ(cycle->Error(), "cycle in needs at job j0");
  // Without this one link the ring is a plain chain of 29,999 needs, which must not be taken for a
  // cycle.
  jobs.back().Needs.clear();
  EXPECT_FALSE(detectCycles(jobs));
}

TEST(Validate, Findings) {
  struct Case {
    std::string_view name, yaml;
    L findings;
  };
  // A job with a refused name gets no further checks: 'a\b' and '' have empty scripts but no
  // finding for them. Nor can it be needed, so `needs: ['a b']` names an unknown job. A missing
  // stage is a finding only where a stage list is declared. An optional need may be missing, as
  // `gone` is, while a need on the job itself is reported twice, as itself and as a cycle. Only a
  // whole `..` segment leaves the workspace, so `a..b` passes.
  const Case kCases[] = {
      {"only templates", ".a:\n  script: [x]\n", {"1 ci.err.noJobs: no jobs"}},
      {"stage list",
       "stages: [build, build, '', test, '']\nb:\n  stage: build\n  image: i\n  script: [x]\n",
       {"1 ci.err.stageDup: duplicate stage \"build\"", "1 ci.err.stageEmpty: empty stage name",
        "1 ci.err.stageEmpty: empty stage name"}},
      {"stages of jobs",
       "stages: [build]\nimage: i\na:\n  stage: deploy\n  script: [x]\nb:\n  script: [x]\n",
       {"1 ci.err.stageUnknown: job a uses unknown stage \"deploy\"",
        "1 ci.err.jobStage: job b has no stage"}},
      {"job names",
       "image: i\n'a/b':\n  script: [x]\n'a b':\n  script: [x]\n'a\\b':\n  script: []\n"
       "'':\n  script: []\nc:\n  script: [x]\n  needs: ['a b']\n",
       {"1 ci.err.jobName: invalid job name \"a/b\"", "1 ci.err.jobName: invalid job name \"a b\"",
        "1 ci.err.jobName: invalid job name \"a\\\\b\"", "1 ci.err.jobName: invalid job name \"\"",
        "1 ci.err.needUnknown: job c needs unknown job \"a b\""}},
      {"images",
       "a:\n  script: [x]\nb:\n  image: 'node 20'\n  script: [x]\n",
       {"1 ci.err.noImage: job a has no image", "1 ci.err.noImage: job b has no image"}},
      {"a top-level image that could act as an option of the docker client",
       "image: --privileged\na:\n  script: [x]\n",
       {"1 ci.err.noImage: job a has no image"}},
      {"a blank top-level image",
       "image: \"\\u00a0\"\na:\n  script: [x]\n",
       {"1 ci.err.noImage: job a has no image"}},
      {"scripts",
       "image: i\na:\n  script: []\nb:\n  script: [x, '', ' ']\n",
       {"1 ci.err.noScript: job a has no script",
        "1 ci.err.emptyLine: job b has an empty script line",
        "1 ci.err.emptyLine: job b has an empty script line"}},
      {"paths",
       "image: i\na:\n  script: [x]\n  artifacts: {paths: [/tmp/x, 'a\\b', ../x, a..b, ./out]}\n"
       "  cache: {paths: [a/../b, //x]}\n",
       {"1 ci.err.rel: path \"/tmp/x\" must be relative",
        "1 ci.err.rel: path \"a\\\\b\" must be relative",
        "1 ci.err.dotdot: path \"../x\" must stay inside the workspace",
        "1 ci.err.dotdot: path \"a/../b\" must stay inside the workspace",
        "1 ci.err.rel: path \"//x\" must be relative"}},
      {"needs",
       "image: i\na:\n  script: [x]\n  needs: [missing, {job: gone, optional: true}, a, '']\n",
       {"1 ci.err.needUnknown: job a needs unknown job \"missing\"",
        "1 ci.err.needSelf: job a cannot depend on itself",
        "1 ci.err.needUnknown: job a needs unknown job \"\"",
        "1 ci.err.cycle: cycle in needs at job a"}},
      {"a cycle of three",
       "image: i\nb:\n  script: [x]\n  needs: [c]\na:\n  script: [x]\n  needs: [b]\n"
       "c:\n  script: [x]\n  needs: [a]\n",
       {"1 ci.err.cycle: cycle in needs at job b"}},
      {"needs on a later stage are no finding",
       "image: i\nstages: [a, b]\nx:\n  stage: a\n  script: [x]\n  needs: [y, y]\n"
       "y:\n  stage: b\n  script: [x]\n",
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // `Lint` gives the full list of findings in order. No snippet here has an include, so no
    // reader is passed.
    EXPECT_EQ(Lines(Lint(c.yaml, nullptr)), c.findings);
  }
}

TEST(Validate, Completions) {
  // Without a stage list the jobs' stages make it, "test" standing in for none.
  Parsed p = Parse(
      "image: img\n"
      "a:\n  stage: deploy\n  script: [x]\n"
      "b:\n  script: [x]\n  when: manual\n"
      "c:\n  stage: build\n  script: [x]\n  image: own\n"
      "d:\n  stage: deploy\n  script: [x]\n");
  // The message is built only when the check fails, so the first line is never taken from an empty
  // list.
  EXPECT_TRUE(p.issues.empty()) << Lines(p.issues)[0];
  const Pipeline& pl = p.pipeline;
  // Stages stand in the order of first use: a brings deploy, b without a stage brings test, c
  // brings build, and d repeats deploy without adding it again.
  EXPECT_EQ(pl.Stages, (L{"deploy", "test", "build"}));
  ASSERT_EQ(pl.Jobs.size(), 4u);
  EXPECT_EQ(pl.Jobs[1].Stage, "test");
  EXPECT_EQ(pl.Jobs[0].Image, "img");
  EXPECT_EQ(pl.Jobs[2].Image, "own");
  // An unset `when` is completed to on_success, while the `manual` of b stays.
  EXPECT_EQ(pl.Jobs[0].When, "on_success");
  EXPECT_EQ(pl.Jobs[1].When, "manual");

  // A declared stage list is kept as it is, and nothing is filled in for a job whose name is
  // refused.
  p = Parse("stages: [b, a]\n'x y':\n  stage: a\n  script: [x]\n");
  // The job has no image either, but its refused name is the only finding.
  EXPECT_EQ(Lines(p.issues), L{"1 ci.err.jobName: invalid job name \"x y\""});
  EXPECT_EQ(p.pipeline.Stages, (L{"b", "a"}));
  ASSERT_EQ(p.pipeline.Jobs.size(), 1u);
  EXPECT_EQ(p.pipeline.Jobs[0].Image, "");
  EXPECT_EQ(p.pipeline.Jobs[0].When, "");
}

// `Lint` collects every finding; `ParseIn` gives either a completed pipeline or a single error
// that keeps its message key.
TEST(Validate, ParseInFailsWithTheFirstError) {
  Result<Pipeline> p = ParseIn("image: i\na:\n  script: [x]\n  needs: [b]\n", nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "job a needs unknown job \"b\"");
  EXPECT_EQ(p.error().AsLocalised()->key, "ci.err.needUnknown");
  p = ParseIn("image: i\na:\n  script: [x]\n", nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Stages, L{"test"});
}

}  // namespace
}  // namespace wendrix::ci
