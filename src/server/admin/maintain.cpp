// Git maintenance: the background sweeper's schedule, the one-at-a-time runs over the
// repositories, their report and the administration API's operations.
#include "server/admin/maintain.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "gitrepo/bare.h"
#include "gitrepo/maintain.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/errors.h"
#include "server/core/schedule.h"
#include "server/core/server.h"
#include "store/repos.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

using ojson = nlohmann::ordered_json;

// Applies to each repository, not to the run: ten repositories that all use their full time take
// five hours.
constexpr auto kRepoLimit = std::chrono::minutes(30);
// 1 << 20 is 1,048,576 bytes; a body of exactly that size still passes, since the check refuses
// only larger ones.
constexpr std::size_t kMaxBody = 1 << 20;

Error badJSON() { return opError(400, Error::Localised("err.json")); }

// The ordered JSON type keeps keys in the order they are inserted, so "error", when present, comes
// last.
ojson resultJSON(const GitMaintRepoResult& r) {
  ojson j = {{"repo", r.Repo}, {"ok", r.OK}, {"duration_ms", r.Duration}};
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

// The status object with the report's values; keys in alphabetical order.
std::string statusJSON(Server& s, bool running, const GitMaintReport& last,
                       const GitMaintReport* run) {
  // Parsed again for each answer. An interval that does not parse is shown like a disabled one:
  // "enabled" false and an empty "interval".
  auto every = config::ParseMaintenanceInterval(s.Cfg.Git.MaintenanceInterval);
  bool enabled = every && every->enabled;
  const GitMaintReport& r = run ? *run : last;
  // A run passed in counts as well as the stored one. Without either, the zero start time keeps
  // times, counts and results out of the object.
  bool hasRun = !base::IsZero(last.Started) || (run && !base::IsZero(run->Started));
  ojson j = ojson::object();
  j["enabled"] = enabled;
  // Insertion order is output order here, which is why the hasRun test is repeated around
  // "interval" and "running" instead of grouping the run's keys.
  if (hasRun && !r.Error.empty()) j["error"] = r.Error;
  j["interval"] = enabled ? base::FormatDuration(every->every) : "";
  if (hasRun) {
    j["last_finished"] = base::FormatRFC3339(r.Finished);
    j["last_started"] = base::FormatRFC3339(r.Started);
    j["ok"] = r.OK;
    j["repos"] = r.Repos;
    // Starts as null and becomes an array at the first push_back, so a run that handled no
    // repository reports "results" as null, not as an empty array.
    ojson results = nullptr;
    for (const auto& res : r.Results) results.push_back(resultJSON(res));
    j["results"] = std::move(results);
  }
  j["running"] = running;
  if (hasRun) j["skipped"] = r.Skipped;
  // Error texts and names may hold bytes that are not valid UTF-8; the replace handler substitutes
  // them, where the default handler would throw.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

const Error errMaintRunning("maintenance already running");

void GitMaintenanceSweeper(Server& srv, const base::Context& ctx) {
  auto every = config::ParseMaintenanceInterval(srv.Cfg.Git.MaintenanceInterval);
  if (!every) {
    if (srv.Log) srv.Log->Error("git maintenance", {base::ErrAttr(every.error())});
    return;
  }
  if (!every->enabled) {
    if (srv.Log) srv.Log->Info("git maintenance disabled");
    return;
  }
  auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(every->every);
  if (srv.Log)
    srv.Log->Info("git maintenance scheduled", {{"interval", base::FormatDuration(every->every)}});
  // The result is dropped on purpose: if a run on demand is in progress, RunGitMaintenance returns
  // false at once and this turn does nothing.
  Every(ctx, std::chrono::minutes(2), interval,
        [&srv](const base::Context& run) { (void)RunGitMaintenance(srv, run, ""); });
}

std::optional<std::pair<std::string, std::string>> splitRepoPath(std::string_view path) {
  std::string_view p = base::TrimView(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // The first slash separates the two parts: " /team/app/ " gives "team" and "app", while "a/b/c"
  // is refused because the rest, "b/c", holds another slash.
  auto slash = p.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = p.substr(0, slash), name = p.substr(slash + 1);
  if (owner.empty() || name.empty() || name.find('/') != std::string_view::npos)
    return std::nullopt;
  return std::make_pair(std::string(owner), std::string(name));
}

Result<std::vector<store::Repo>> reposForMaintenance(Server& s, const base::Context& ctx,
                                                     const std::string& path) {
  if (path.empty()) return store::AllRepos(*s.Store, ctx);
  auto parts = splitRepoPath(path);
  if (!parts) return Fail(errBadPath);
  // TRY returns the store's error to the caller, so the vector below always holds exactly one
  // repository.
  auto repo = TRY(store::RepoByPath(*s.Store, ctx, parts->first, parts->second));
  return std::vector<store::Repo>{std::move(repo)};
}

// Claims the running flag, works through the list and leaves the report in the shared state. A
// failure of one repository is recorded in its result line and does not end the run.
std::pair<GitMaintReport, bool> RunGitMaintenance(Server& s, const base::Context& ctx,
                                                  const std::string& path) {
  GitMaintState& st = s.area<GitMaintState>();
  {
    // The lock covers only the test and the setting of the flag, which must happen together so
    // that two callers cannot both start. It is not held during the work, so the status can be
    // read meanwhile.
    std::lock_guard lock(st.mu);
    if (st.running) return {st.last, false};
    st.running = true;
  }
  GitMaintReport report;
  report.Started = base::Now();
  // Every way out stores the report, then ends the run.
  struct Finish {
    GitMaintState& st;
    GitMaintReport& report;
    ~Finish() {
      report.Finished = base::Now();
      std::lock_guard lock(st.mu);
      // The report is stored and the flag cleared under one lock, so no reader sees the run as
      // ended while the previous report is still in place.
      st.last = report;
      st.running = false;
    }
  };
  // Held in an optional so that it can be ended before each return. The return value copies the
  // report before local destructors run; without the reset, that copy would lack its finish time.
  std::optional<Finish> finish(std::in_place, st, report);

  base::Logger* log = s.Log;
  std::string storage = s.StoragePath();
  if (storage.empty()) {
    if (log) log->Info("git maintenance skipped", {{"reason", "no storage"}});
    finish.reset();
    return {report, true};
  }
  auto repos = reposForMaintenance(s, ctx, path);
  // A bad path or an unknown repository also ends up here. The run still counts as having taken
  // place, so the caller gets a report with an error text, not the "already running" answer.
  if (!repos) {
    report.Error = repos.error().Text();
    if (log) log->Error("git maintenance list", {base::ErrAttr(repos.error())});
    finish.reset();
    return {report, true};
  }
  // The server's own git path wins; the configured binary is used only when that is empty.
  const std::string& git = s.Git.empty() ? s.Cfg.Git.Binary : s.Git;
  for (const auto& repo : *repos) {
    // Repositories not reached are neither listed nor counted, so Repos stays equal to OK plus
    // Skipped.
    if (ctx.Done()) break;
    std::string label = repo.OwnerPath + "/" + repo.Name;
    auto dir = gitrepo::Dir(storage, repo.OwnerPath, repo.Name);
    // Derived from the run's context, so the git work ends at the time limit or with the run,
    // whichever comes first.
    auto [limited, cancel] = base::WithTimeout(ctx, kRepoLimit);
    gitrepo::MaintResult res;
    if (dir) res = gitrepo::Maintain(limited, git, *dir);
    else res.Error = dir.error().Text();
    cancel();
    // The report truncates where the log line below rounds: 1999.6 ms is reported as 1999 and
    // logged as 2000 ms.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(res.Duration);
    report.Results.push_back({label, res.OK, ms.count(), res.Error});
    ++report.Repos;
    if (res.OK) {
      ++report.OK;
      if (log)
        log->Info("git maintenance",
                  {{"repo", label},
                   {"duration", base::FormatDuration(
                                    std::chrono::round<std::chrono::milliseconds>(res.Duration))}});
    } else {
      ++report.Skipped;
      if (log) log->Error("git maintenance skip", {{"repo", label}, {"err", res.Error}});
    }
  }
  if (log)
    log->Info("git maintenance done",
              {{"repos", report.Repos}, {"ok", report.OK}, {"skipped", report.Skipped}});
  finish.reset();
  return {report, true};
}

std::string gitMaintStatus(Server& s) {
  GitMaintState& st = s.area<GitMaintState>();
  std::lock_guard lock(st.mu);
  return statusJSON(s, st.running, st.last, nullptr);
}

// The run's values come from the report passed in, but "running" is read now, so it can be true
// when another run has started since this one ended.
std::string reportJSON(Server& s, const GitMaintReport& report) {
  GitMaintState& st = s.area<GitMaintState>();
  std::lock_guard lock(st.mu);
  return statusJSON(s, st.running, st.last, &report);
}

Result<std::string> adminGitMaintenanceStatus(Server& s, const store::User& caller) {
  if (!caller.InstanceAdmin) return Fail(forbidden());
  return gitMaintStatus(s);
}

Result<std::string> adminGitMaintenanceRun(Server& s, const base::Context& ctx,
                                           const store::User& caller, std::string_view body) {
  if (!caller.InstanceAdmin) return Fail(forbidden());
  if (body.size() > kMaxBody) return Fail(badJSON());
  std::string path;
  // A blank body leaves the path empty, which selects every repository.
  if (!base::TrimView(body).empty()) {
    ojson j = ojson::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return Fail(badJSON());
    // A missing or null "repo" and an empty string also mean every repository, whereas a number is
    // refused. A string of blanks is not empty: it reaches splitRepoPath and fails as a bad path.
    if (auto it = j.find("repo"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return Fail(badJSON());
      path = it->get<std::string>();
    }
  }
  auto [report, ran] = RunGitMaintenance(s, ctx, path);
  if (!ran) return Fail(opError(409, errMaintRunning));
  return reportJSON(s, report);
}

void apiAdminGitMaintenance(Server& s, http::ResponseWriter& w, http::Request& r) {
  const store::User caller = apiUser(r);
  if (r.Method() != "POST") return answerJSONText(s, w, r, adminGitMaintenanceStatus(s, caller));
  Result<std::string> ran = [&]() -> Result<std::string> {
    // adminGitMaintenanceRun checks this too, but only after the body has been read; the test here
    // keeps the body unread for other callers.
    if (!caller.InstanceAdmin) return Fail(forbidden());
    auto body = readJSON(r);
    if (!body) return Fail(badJSON());
    // A client that goes away cancels the request's context, which stops the run.
    return adminGitMaintenanceRun(s, r.Context(), caller, body->is_null() ? "" : body->dump());
  }();
  // The one answer of this row that is plain text.
  if (!ran && ran.error().Is(errMaintRunning))
    return http::WriteError(w, errMaintRunning.Text(), 409);
  answerJSONText(s, w, r, ran);
}

}  // namespace wendrix::server
