// Git maintenance of every repository: the sweeper's runs (GitMaintenanceSweeper), a
// run on demand, one run at a time process-wide, the report of the last run, and the
// operations behind the administration API's "/api/v1/admin/git-maintenance". Uses gitrepo,
// store and config.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/fwd.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// One repository's line in a report.
struct GitMaintRepoResult {
  std::string Repo;  // owner/name
  bool OK = false;
  std::int64_t Duration = 0;  // Whole milliseconds, truncated.
  std::string Error;          // Left out of the JSON when empty.
};

// One run.
struct GitMaintReport {
  base::Time Started{};   // The zero time: no run has ended yet.
  base::Time Finished{};  // Set on every way out of the run.
  std::int64_t Repos = 0;
  std::int64_t OK = 0;
  std::int64_t Skipped = 0;
  std::string Error;  // Why the repositories could not be listed; else empty.
  std::vector<GitMaintRepoResult> Results;
};

// The sweeper serve starts: runs maintenance at the configured interval until the context ends.
void GitMaintenanceSweeper(Server& srv, const base::Context& ctx);

// The administration area's own state: lives as long as the server (Server::area); nothing of
// it is stored.
struct GitMaintState {
  std::mutex mu;
  bool running = false;  // Guarded by mu.
  GitMaintReport last;   // The last run that ended. Guarded by mu.
};

// Runs maintenance over every repository (path empty) or the one the path "owner/name"
// names, one after another, each limited to 30 minutes; stops before the next repository
// once the context ends. When a run is in progress it returns at once with the last report
// and false; otherwise the report of this run (also stored as the last) and true.
std::pair<GitMaintReport, bool> RunGitMaintenance(Server& s, const base::Context& ctx,
                                                  const std::string& path);

// Every repository by id for an empty path; otherwise the one it names. A path that is not
// owner/name is errBadPath; an unknown repository the store's not-found error.
Result<std::vector<store::Repo>> reposForMaintenance(Server& s, const base::Context& ctx,
                                                     const std::string& path);

// Blanks, then "/" characters, trimmed off both ends, cut at the first "/": owner path and
// name, both non-empty, the name without a further "/".
std::optional<std::pair<std::string, std::string>> splitRepoPath(std::string_view path);

// The status object as JSON text (keys in alphabetical order): "enabled", "interval" and
// "running" always; after the first run the last run's times, counts and results, and its
// error when it has one.
std::string gitMaintStatus(Server& s);
// The status object with the report's values written over it.
std::string reportJSON(Server& s, const GitMaintReport& report);

// The administration API's two rows, with their checks: the caller must be an installation
// administrator (403 "err.forbidden"). Status answers the status object. Run reads the
// optional JSON body {"repo": "owner/name"} (empty: every repository; at most 1 MiB, and
// anything else that is not such a JSON object is 400 "err.json"), runs now and answers
// reportJSON of the run; while another run is in progress it fails with errMaintRunning
// (status 409), which the API answers with its text and a line feed as plain text.
extern const Error errMaintRunning;  // "maintenance already running"
Result<std::string> adminGitMaintenanceStatus(Server& s, const store::User& caller);
Result<std::string> adminGitMaintenanceRun(Server& s, const base::Context& ctx,
                                           const store::User& caller, std::string_view body);

// The API rows GET (status) and POST (run now, on the request's task) of
// "/api/v1/admin/git-maintenance"; any method but POST is answered as GET. The rights check
// comes before the body is read.
void apiAdminGitMaintenance(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
