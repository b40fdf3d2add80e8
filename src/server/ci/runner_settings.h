// The built-in runner's saved settings on the server's side: where the settings file lives,
// the base settings every load starts from, and applying the stored settings to the CI runner
// at start and after every change. Uses runnercfg and runner.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runnercfg/settings.h"

namespace wendrix::server {

class Server;

// "runner-settings.json" in the state directory, or on the storage path for a server without
// a state directory; one shared File per path.
runnercfg::File& runnerSettingsFile(Server& srv);
// The defaults, with ci.concurrency as the concurrency when it is above 0; keys in the file
// override them.
runnercfg::Settings runnerBaseSettings(const Server& srv);
// The folder of the built-in runner's own presets: "runner" below the storage path, or below
// the state directory while no storage path is set.
std::string runnerWorkDir(Server& srv);

// Hands the settings to the CI runner with the configured presets and the settings' own ones
// laid over them (their Dockerfiles written first); a failure to write applies nothing.
// Without a CI runner nothing happens.
Status applyBuiltin(Server& srv, const runnercfg::Settings& s);
// At start: gives the CI runner a job tracker when it has none, loads the settings file over
// the base settings and applies them. A failure leaves the runner with the values it was built
// with. Without a CI runner nothing happens.
// Settings that do not validate are not applied either.
Status ApplyRunnerSettings(Server& srv);

// The settings the maintenance works with: the file over the base settings, or the base
// settings alone when the file cannot be read or does not validate.
runnercfg::Settings maintenanceSettings(Server& srv);
// The built-in runner's job cache: "cache" below the storage path, or the state directory.
std::string runnerCacheDir(Server& srv);

// Every period until the context ends (the first one period after the start): the cleanup of
// images and the job cache with the configured docker program, the runner's tracker and the
// maintenance settings. done, when given, hears what each cleanup did (tests).
inline constexpr std::chrono::minutes kRunnerMaintenancePeriod{10};
void RunnerMaintenance(Server& srv, const base::Context& ctx,
                       std::chrono::milliseconds period = kRunnerMaintenancePeriod,
                       const std::function<void(const std::vector<std::string>&)>& done = {});

}  // namespace wendrix::server
