#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/strings.h"
#include "cmd/commands.h"
#include "gitrepo/bare.h"
#include "gitrepo/namelease.h"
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

// The repositories' hooks. Each judges or reports from its environment and standard input
// alone; neither reads configuration nor talks to anything but the push's record.
//
// pre-receive judges the push. The updates of a push it accepts go to the record the server
// named for that push; a push whose updates cannot be recorded is refused, as its events,
// pipelines and contributions would be lost.
//
// post-receive gets from git the updates it applied, and only those, and puts them beside the
// accepted ones: that is how the server learns which of this push's updates landed. git has
// changed the refs by then, so its failure only shows on the pusher's screen. It also returns
// the lease on the names the push made (gitrepo/namelease.h), which the pre-receive hook left.
int Hook(const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != "pre-receive" && args[0] != "post-receive")) {
    std::fputs("gebruik: wendrix hook pre-receive\n", stderr);
    return 2;
  }
  auto refuse = [](const Error& err) {
    std::string text = err.Text() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  };
  const std::string record_var(gitrepo::kPushRecordVar);
  const char* record = std::getenv(record_var.c_str());
  if (args[0] == "post-receive") {
    // git has applied the updates: the names this push leased are free again.
    if (auto receiver = gitrepo::HolderOf(::getppid())) (void)gitrepo::ReturnLease(".", *receiver);
    auto landed = gitrepo::ReadUpdates(std::cin);
    if (!landed) return refuse(Wrap("push vastleggen", landed.error()));
    if (record == nullptr || *record == '\0') return 0;
    if (auto st = gitrepo::WriteLanded(record, *landed); !st)
      return refuse(Wrap("push vastleggen", st.error()));
    return 0;
  }
  const char* role = std::getenv("WENDRIX_ROLE");
  const auto ctx = base::Context::Background();
  // The receive-pack that runs the hook, as it is when the hook starts: should it end while the
  // hook waits for the gate (the server killed), the hook's parent becomes another process that
  // lives on, and a lease left to that one would hold the names until the next start.
  const std::optional<gitrepo::LeaseHolder> receiver = gitrepo::HolderOf(::getppid());
  // The names the push makes are judged behind the repository's gate, and stay leased to the
  // receive-pack that runs this hook until git has applied the updates.
  std::optional<gitrepo::NameGate> gate;
  std::vector<std::string> made;
  // git runs the hook in the repository with its own program first on the search path.
  auto names = [&](const std::vector<std::string>& names_made) -> Result<access::RefNames> {
    gate.emplace(TRY(gitrepo::NameGate::Take(ctx, ".", names_made)));
    made = names_made;
    return gitrepo::RefNamesOf(ctx, "git", ".");
  };
  auto accepted = gitrepo::EvaluatePush(role ? role : "", patternsFromEnv("WENDRIX_PROTECTED"),
                                        patternsFromEnv("WENDRIX_PROTECTED_TAGS"), std::cin, names);
  if (!accepted) return refuse(accepted.error());
  if (gate) {
    // No receive-pack: nothing applies these updates.
    if (!receiver || gitrepo::HolderOf(::getppid()) != receiver)
      return refuse(Error("push geweigerd: geen receive-pack"));
    if (auto leased = gate->Lease(*receiver, made); !leased)
      return refuse(Wrap("namen vastleggen", leased.error()));
  }
  if (record != nullptr && *record != '\0') {
    if (auto st = gitrepo::WriteRecord(record, *accepted); !st)
      return refuse(Wrap("push vastleggen", st.error()));
  }
  return 0;
}

}  // namespace wendrix::cmd
