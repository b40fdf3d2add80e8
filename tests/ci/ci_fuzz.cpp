// Any byte string is a possible pipeline file: parsing, linting, templates, validation, the
// selection of a run's jobs with their copies, and the gate over them must answer without
// crashing, leaking or stalling. Every path the include reader is asked for reads the same
// bytes, so includes nest and fan out up to their limits. The same bytes also go through
// expansion and masking.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ci/ci.h"
#include "ci/vars.h"

namespace {

using namespace wendrix::ci;

// Selects the jobs of a run and asks the gate about each of them, with statuses spread over
// the jobs in turn.
void selectAndGate(const Pipeline& p, const Vars& vars, bool admitted) {
  std::vector<std::string> changed = {"src/a.c", "docs/b.md", "Dockerfile"};
  std::vector<std::string> files = {"src/a.c", "docs/b.md", "Dockerfile", "go.mod"};
  auto jobs = p.Select(vars, &changed, &files, admitted);
  if (!jobs) return;
  static const char* const kStatuses[] = {"success", "failed",  "canceled", "skipped",
                                          "manual",  "running", ""};
  Statuses statuses;
  for (std::size_t i = 0; i < jobs->size(); ++i)
    statuses[(*jobs)[i].Name] = kStatuses[i % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
  for (const Job& j : *jobs) (void)Gate(*jobs, statuses, j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  IncludeReader read = [text](const std::string& path) -> wendrix::Result<std::string> {
    if (path.size() % 3 == 0) return wendrix::Fail(wendrix::Error("unreadable"));
    return std::string(text);
  };
  Lint(text, read);
  auto p = ParseIn(text, read);
  if (p) {
    RunInfo run;
    run.SHA = "0123456789abcdef0123456789abcdef01234567";
    run.Ref = "refs/heads/main";
    run.DefaultBranch = "main";
    Vars vars = Variables(run);
    std::vector<std::string> changed = {"src/a.c", "docs/b.md", "Dockerfile"};
    std::vector<std::string> files = {"src/a.c", "docs/b.md", "Dockerfile", "go.mod"};
    (void)p->Allow(vars, &changed, &files, false);
    for (const Job& j : p->Jobs) (void)j.matches(vars, &changed, &files, false);
    selectAndGate(*p, vars, false);

    run.Source = "merge_request_event";
    MRInfo mr;
    mr.SourceBranch = "main";
    mr.TargetBranch = "main";
    run.MR = mr;
    selectAndGate(*p, Variables(run), false);

    // Stored jobs as the gate sees them, straight from the file: needs may name anything.
    Statuses statuses;
    for (const Job& j : p->Jobs) statuses[j.Name] = "failed";
    for (const Job& j : p->Jobs) (void)Gate(p->Jobs, statuses, j);
  }
  // The same bytes as an expression, and split into a path pattern and a path.
  (void)checkRule(text);
  (void)evalRule(text, {{"A", "x"}, {"B", "^x"}});
  Glob(text.substr(0, size / 2), text.substr(size / 2));
  // As values that refer to each other, and as a log line masked with pieces of itself.
  std::string half(text.substr(0, size / 2)), rest(text.substr(size / 2));
  Vars vars = {{"A", half}, {"B", rest}, {"C", "$A$B$A"}, {"D", "${C}$D"}};
  (void)Expand(text, vars);
  (void)ExpandVariables(vars, {{"A", true}, {"B", true}, {"C", true}, {"D", true}});
  (void)Mask(text, {half, rest, std::string(text.substr(0, size / 3))});
  (void)slug(text);
  (void)SplitRef(text);
  return 0;
}
