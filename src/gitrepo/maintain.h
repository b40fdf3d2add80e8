// Git's own housekeeping of one bare repository: automatic garbage collection and two
// maintenance tasks, at the lowest scheduling priority. git runs in the foreground (its
// automatic detaching is turned off), so the time limit, cancellation and the reported result
// are those of the real work and no git process outlives the call. Uses base.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::gitrepo {

// The outcome of Maintain for one repository.
struct MaintResult {
  std::string Dir;
  bool OK = false;     // git's garbage collection succeeded.
  std::string Output;  // Trimmed outputs of the steps and task failures that matter, by line.
  std::string Error;   // What made OK false; empty otherwise.
  std::chrono::nanoseconds Duration{0};
};

// What follows "-C" dir for the garbage collection: git decides itself whether it is due.
inline const std::vector<std::string> GCAutoArgs = {"gc", "--auto"};
// The maintenance tasks run after a successful garbage collection, in this order.
inline const std::vector<std::vector<std::string>> extraMaintTasks = {
    {"maintenance", "run", "--task=loose-objects"},
    {"maintenance", "run", "--task=incremental-repack"},
};

// Garbage collection, then the tasks (stopping early when the context ends). Never fails:
// failures are inside the result. An empty directory gives the error "leeg pad" without git.
MaintResult Maintain(const base::Context& ctx, std::string_view git, const std::string& dir);

// A task failure that is not worth reporting: none at all, a git without the maintenance
// command, or a repository with nothing to pack.
bool isSkippableMaint(const wendrix::Error* err);

struct NiceOutput {
  std::string out;                      // Standard output, also beside a failure.
  std::optional<wendrix::Error> error;  // git's trimmed standard error, or the run's failure.
};
// Runs git ("git" when empty) with the arguments under "nice -n 19" when nice is on the
// search path (looked up at each call), else directly. Automatic detaching of gc and
// maintenance is always off. The child inherits the server's environment (without inherited
// WENDRIX_ variables, with LC_ALL=C); ending the context kills its whole process group.
NiceOutput runNice(const base::Context& ctx, std::string_view git,
                   const std::vector<std::string>& args);

}  // namespace wendrix::gitrepo
