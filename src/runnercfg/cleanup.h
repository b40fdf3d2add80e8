// Keeping a runner's machine in order (cleanup.cpp): the removal of the images used longest
// ago beyond the settings' number, of dangling images, and of the oldest job caches beyond a
// size limit; and the check whether the docker daemon answers. Uses base (exec, files) and the
// tracker.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "runnercfg/settings.h"
#include "runnercfg/tracker.h"

namespace wendrix::runnercfg {

// How long a whole cleanup may take; its docker commands are killed when it passes.
inline constexpr std::chrono::seconds kCleanupDeadline{120};

// Runs the cleanup and lists what it did ("image rm R", "image prune", "cache rm NAME"), in
// order. Every failure is silent: it only leaves out its record. Without a docker program only
// the cache is trimmed; without a tracker no image is removed by age. A reference that could be
// taken for an option is never handed to docker.
std::vector<std::string> Cleanup(const base::Context& ctx, const std::string& docker,
                                 Tracker* tracker, const std::string& cache_dir, const Settings& s,
                                 std::chrono::milliseconds deadline = kCleanupDeadline);

// Removes the entries directly inside dir, oldest modification first, until the sizes of what
// remains add up to at most limit bytes; "cache rm NAME" for each entry removed.
std::vector<std::string> TrimFolder(const std::string& dir, std::int64_t limit);

struct DockerStatus {
  bool Reachable = false;
  std::string Error;  // Why not, when not.
};
// {"reachable"} and "error" when not empty.
nlohmann::ordered_json DockerStatusJSON(const DockerStatus& d);

// Whether the daemon answers "docker info" within 3 seconds; a blank program is "docker".
DockerStatus PingDocker(const base::Context& ctx, const std::string& docker);

}  // namespace wendrix::runnercfg
