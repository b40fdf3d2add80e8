// Any byte string is a possible pipeline file: parsing, linting and the evaluation of what a
// parse returns must answer without crashing, leaking or stalling. Every path the include
// reader is asked for reads the same bytes, so includes nest and fan out up to their limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ci/ci.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendrix::ci;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  IncludeReader read = [text](const std::string& path) -> wendrix::Result<std::string> {
    if (path.size() % 3 == 0) return wendrix::Fail(wendrix::Error("unreadable"));
    return std::string(text);
  };
  Lint(text, read);
  auto p = ParseIn(text, read);
  if (p) {
    Vars vars = {{"CI_COMMIT_BRANCH", "main"},
                 {"CI_COMMIT_REF_NAME", "main"},
                 {"CI_PIPELINE_SOURCE", "push"},
                 {"CI_DEFAULT_BRANCH", "main"}};
    std::vector<std::string> changed = {"src/a.c", "docs/b.md", "Dockerfile"};
    std::vector<std::string> files = {"src/a.c", "docs/b.md", "Dockerfile", "go.mod"};
    (void)p->Allow(vars, &changed, &files, false);
    for (const Job& j : p->Jobs) (void)j.matches(vars, &changed, &files, false);
  }
  // The same bytes as an expression, and split into a path pattern and a path.
  (void)checkRule(text);
  (void)evalRule(text, {{"A", "x"}, {"B", "^x"}});
  Glob(text.substr(0, size / 2), text.substr(size / 2));
  return 0;
}
