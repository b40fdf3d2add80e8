#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/strings.h"
#include "cmd/commands.h"
#include "gitrepo/bare.h"
#include "gitrepo/push_record.h"

namespace wendrix::cmd {

namespace {

// A pattern list as the receiving side wrote it: cut at line feeds, empty pieces dropped, the
// rest kept as it is (blanks included).
std::vector<std::string> patternsFromEnv(const char* name) {
  std::vector<std::string> patterns;
  const char* value = std::getenv(name);
  if (value == nullptr) return patterns;
  for (auto& piece : base::Split(value, "\n"))
    if (!piece.empty()) patterns.push_back(std::move(piece));
  return patterns;
}

}  // namespace

// The pre-receive hook: judges the push from its environment and standard input alone; it reads
// no configuration and talks to nothing. The updates of a push it accepts go to the record the
// server named for that push, so the server learns this push's own updates; a push whose
// updates cannot be recorded is refused, as its events, pipelines and contributions would be
// lost.
int Hook(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "pre-receive") {
    std::fputs("gebruik: wendrix hook pre-receive\n", stderr);
    return 2;
  }
  auto refuse = [](const Error& err) {
    std::string text = err.Text() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  };
  const char* role = std::getenv("WENDRIX_ROLE");
  auto accepted = gitrepo::EvaluatePush(role ? role : "", patternsFromEnv("WENDRIX_PROTECTED"),
                                        patternsFromEnv("WENDRIX_PROTECTED_TAGS"), std::cin);
  if (!accepted) return refuse(accepted.error());
  const std::string record(gitrepo::kPushRecordVar);
  if (const char* file = std::getenv(record.c_str()); file && *file) {
    if (auto st = gitrepo::WriteRecord(file, *accepted); !st)
      return refuse(Wrap("push vastleggen", st.error()));
  }
  return 0;
}

}  // namespace wendrix::cmd
