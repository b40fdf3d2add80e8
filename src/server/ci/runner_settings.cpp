// Applying the built-in runner's saved settings.
#include "server/ci/runner_settings.h"

#include "base/files.h"
#include "runner/runner.h"
#include "runnercfg/cleanup.h"
#include "runnercfg/tracker.h"
#include "server/ci/ci_area.h"
#include "server/core/server.h"

namespace wendrix::server {

namespace {

constexpr const char* kSettingsFile = "runner-settings.json";

}  // namespace

runnercfg::File& runnerSettingsFile(Server& srv) {
  // The state directory comes first here, while the work and cache folders prefer the storage
  // path, so the settings file may lie apart from them.
  std::string dir = srv.StateDir.empty() ? srv.StoragePath() : srv.StateDir;
  return runnercfg::SharedFile(base::JoinPath(dir, kSettingsFile));
}

runnercfg::Settings runnerBaseSettings(const Server& srv) {
  runnercfg::Settings s = runnercfg::Defaults();
  if (srv.Cfg.CI.Concurrency > 0) s.Concurrency = srv.Cfg.CI.Concurrency;
  return s;
}

std::string runnerWorkDir(Server& srv) {
  std::string storage = srv.StoragePath();
  return base::JoinPath(storage.empty() ? srv.StateDir : storage, "runner");
}

Status applyBuiltin(Server& srv, const runnercfg::Settings& s) {
  std::shared_ptr<runner::Runner> ci = ciRunner(srv);
  if (!ci) return {};
  auto configured = srv.Cfg.CI.ImageOverrides();
  // Configured overrides that cannot be read count as none, so the settings' own presets are still
  // built and applied.
  auto presets = TRY(s.Overrides(runnerWorkDir(srv),
                                 configured.value_or(std::map<std::string, images::Override>{})));
  ci->Configure(s, std::move(presets));
  return {};
}

Status ApplyRunnerSettings(Server& srv) {
  std::shared_ptr<runner::Runner> ci = ciRunner(srv);
  if (!ci) return {};
  // Before the loop runs, so nothing else reads the field yet.
  if (!ci->Jobs) ci->Jobs = std::make_shared<runnercfg::Tracker>();
  auto s = TRY(runnerSettingsFile(srv).Load(runnerBaseSettings(srv)));
  // A hand-edited file that does not validate is not applied.
  TRY(s.Validate());
  return applyBuiltin(srv, s);
}

runnercfg::Settings maintenanceSettings(Server& srv) {
  runnercfg::Settings base = runnerBaseSettings(srv);
  auto loaded = runnerSettingsFile(srv).Load(base);
  // A Status is true on success, so the second test catches settings that loaded but do not
  // validate; the first keeps it from reading a failed load.
  if (!loaded || !loaded->Validate()) return base;
  return *loaded;
}

std::string runnerCacheDir(Server& srv) {
  std::string storage = srv.StoragePath();
  return base::JoinPath(storage.empty() ? srv.StateDir : storage, "cache");
}

void RunnerMaintenance(Server& srv, const base::Context& ctx, std::chrono::milliseconds period,
                       const std::function<void(const std::vector<std::string>&)>& done) {
  // The sleep stands in the loop condition, so the end of the context ends the loop, and a round
  // skipped for want of a runner still waits a full period before the next.
  while (ctx.Sleep(period)) {
    // The local shared pointer keeps the runner alive while the cleanup works with the raw tracker
    // pointer taken from it.
    std::shared_ptr<runner::Runner> ci = ciRunner(srv);
    if (!ci) continue;
    // maintenanceSettings is called anew in every round, so the cleanup follows a change to the
    // saved settings without a restart.
    auto did = runnercfg::Cleanup(ctx, srv.Cfg.CI.Docker, ci->Jobs.get(), runnerCacheDir(srv),
                                  maintenanceSettings(srv));
    if (done) done(did);
  }
}

}  // namespace wendrix::server
