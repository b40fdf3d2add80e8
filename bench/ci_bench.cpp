// Parsing and linting a pipeline file of about 1 MB with 2,000 jobs that use most keywords,
// deciding which of them run for one push, selecting the run's jobs with their copies, and
// asking the gate about every one of them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ci/ci.h"

namespace {

using namespace wendrix;

// Times five steps of pipeline handling on one generated text. Parsing and linting read the text
// itself, while matching, selecting and gating start from a pipeline parsed before their timed
// loop. Gating also selects its jobs up front, so its loop holds just the gate calls. When the
// parsing or selecting that a benchmark checks fails, it is skipped with the error text instead of
// reporting a time.
std::string bigPipeline() {
  std::string y =
      "stages: [build, test, deploy]\n"
      "variables:\n  GO_VERSION: '1.22'\n  DEBUG: 'false'\n"
      "default:\n  image: wendrix/go\n  retry: {max: 1, when: [runner_system_failure]}\n"
      "workflow:\n  rules:\n    - if: $CI_PIPELINE_SOURCE == \"merge_request_event\"\n"
      "    - if: $CI_COMMIT_BRANCH != null\n";
  for (int i = 0; i < 2000; ++i) {
    std::string n = std::to_string(i);
    y += "job-" + n + ":\n";
    y += "  stage: " + std::string(i % 3 == 0 ? "build" : i % 3 == 1 ? "test" : "deploy") + "\n";
    y += "  image: {name: 'golang:1.22', entrypoint: ['']}\n";
    y += "  variables:\n    PART: '" + n + "'\n    MODE: release\n";
    y += "  before_script:\n    - echo start " + n + "\n    - go env\n";
    y += "  script: |\n    go build ./cmd/app" + n + "\n    go test -run Test" + n +
         " ./...\n    ./scripts/check.sh --part " + n + " --verbose\n";
    y += "  rules:\n";
    y += "    - if: '$CI_COMMIT_BRANCH == \"main\" && $PART != \"" + n + "\"'\n";
    y += "      changes: [\"src/" + n + "/**/*.go\", \"*.md\"]\n";
    y += "    - if: '$CI_COMMIT_TAG =~ /^v\\d+\\.\\d+\\.\\d+$/'\n      when: manual\n";
    // Each job needs the one before it, which makes a single chain through all 2,000 jobs; job 0
    // has none before it and gets no needs. The text defines no job named lint, and that entry is
    // marked optional.
    if (i > 0) y += "  needs: [job-" + std::to_string(i - 1) + ", {job: lint, optional: true}]\n";
    y += "  artifacts:\n    paths: [out/" + n + "/]\n    expire_in: 1w\n";
    y += "  cache: {key: go-" + n + ", paths: [.cache/go]}\n";
    y += "  services: [postgres:16, {name: 'redis:7', alias: cache}]\n";
    y += "  timeout: 30m\n  retry: 2\n  interruptible: true\n";
    // Jobs 0, 10, 20 and so on, 200 in all, get a matrix of 2 OS by 2 ARCH values, four
    // combinations each.
    if (i % 10 == 0)
      y += "  parallel:\n    matrix:\n      - OS: [linux, darwin]\n        ARCH: [amd64, arm64]\n";
  }
  return y;
}

// The text is built on the first call and shared after that. Callers fetch it ahead of their timed
// loop, so building it is not measured.
const std::string& fixture() {
  static const std::string y = bigPipeline();
  return y;
}

void BM_ParseIn(benchmark::State& state) {
  const std::string& y = fixture();
  for (auto _ : state) {
    auto p = ci::ParseIn(y, nullptr);
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(p->Jobs.size());
  }
  // The library derives its rate from the bytes of all passes together, so the size of one pass is
  // multiplied by their number.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(y.size()));
  state.counters["bytes"] = double(y.size());
}
BENCHMARK(BM_ParseIn)->Unit(benchmark::kMillisecond);

void BM_Lint(benchmark::State& state) {
  const std::string& y = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ci::Lint(y, nullptr).size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(y.size()));
}
BENCHMARK(BM_Lint)->Unit(benchmark::kMillisecond);

void BM_MatchEveryJob(benchmark::State& state) {
  auto p = ci::ParseIn(fixture(), nullptr);
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  ci::Vars vars = {{"CI_COMMIT_BRANCH", "main"}, {"CI_PIPELINE_SOURCE", "push"}};
  // README.md fits the *.md pattern that every job lists; src/7/a.go fits only the folder pattern
  // of job 7.
  std::vector<std::string> changed = {"src/7/a.go", "README.md"};
  std::vector<std::string> files;
  // With 5,000 entries over 2,000 folders, folders 0 to 999 come up three times and the others
  // twice.
  for (int i = 0; i < 5000; ++i) files.push_back("src/" + std::to_string(i % 2000) + "/f.go");
  for (auto _ : state) {
    int selected = 0;
    for (const ci::Job& j : p->Jobs) {
      auto m = j.matches(vars, &changed, &files, false);
      // A failed match adds 0, because m is tested before Selected is read.
      selected += m && m->Selected;
    }
    benchmark::DoNotOptimize(selected);
  }
}
BENCHMARK(BM_MatchEveryJob)->Unit(benchmark::kMillisecond);

void BM_Select(benchmark::State& state) {
  auto p = ci::ParseIn(fixture(), nullptr);
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  ci::Vars vars = {{"CI_COMMIT_BRANCH", "main"}, {"CI_PIPELINE_SOURCE", "push"}};
  std::vector<std::string> changed = {"README.md"};
  for (auto _ : state) {
    auto jobs = p->Select(vars, &changed, nullptr, false);
    if (!jobs) {
      state.SkipWithError(jobs.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(jobs->size());
  }
}
BENCHMARK(BM_Select)->Unit(benchmark::kMillisecond);

// The scheduling loop asks the gate about every waiting job of a pipeline on each pass.
void BM_GateEveryJob(benchmark::State& state) {
  auto p = ci::ParseIn(fixture(), nullptr);
  std::vector<std::string> changed = {"README.md"};
  // A parse error is carried into the same Result type, so the one check below covers both parsing
  // and selecting.
  auto jobs = p ? p->Select({{"CI_COMMIT_BRANCH", "main"}}, &changed, nullptr, false)
                : Result<std::vector<ci::Job>>(Fail(p.error()));
  if (!jobs) {
    state.SkipWithError(jobs.error().Text().c_str());
    return;
  }
  ci::Statuses statuses;
  // Only the first half gets a status, rounded down (5 jobs give 2); the other jobs have no entry
  // in the map.
  for (std::size_t i = 0; i < jobs->size() / 2; ++i) statuses[(*jobs)[i].Name] = "success";
  for (auto _ : state) {
    int ready = 0;
    for (const ci::Job& j : *jobs) ready += ci::Gate(*jobs, statuses, j) == ci::Decision::kReady;
    benchmark::DoNotOptimize(ready);
  }
  state.counters["jobs"] = double(jobs->size());
}
BENCHMARK(BM_GateEveryJob)->Unit(benchmark::kMillisecond);

}  // namespace
