/*
 * Narrows the possible storage paths to one usable path, or to the empty string with a log line
 * saying why.
 */
#include "base/files.h"
#include "base/strings.h"
#include "cmd/serve.h"
#include "state/state.h"

namespace wendrix::cmd {

std::string resolveStorage(base::Logger& log, const config::Config& cfg) {
  auto saved = state::Read(cfg.StatePath);
  // A read error does not fall back to the configuration, which could name another disk than the
  // one saved.
  if (!saved) {
    log.Error("opslagpad lezen", {base::ErrAttr(saved.error())});
    return "";
  }
  std::string candidate = base::Trim(*saved);
  if (candidate.empty()) candidate = base::Trim(cfg.StoragePath);
  if (candidate.empty()) {
    log.Info("geen opslagpad; de beheerder kiest het in de webinterface");
    return "";
  }
  // Cleaning serves the comparison only; the returned candidate keeps its spelling.
  if (base::CleanPath(candidate) == base::CleanPath(cfg.StatePath)) {
    log.Warn("opslagpad is de state-map; kies de datadisk in de webinterface",
             {{"path", candidate}});
    return "";
  }
  state::Inspection probe = state::Inspect(candidate);
  if (!probe.ok()) {
    log.Warn("opslagpad niet bruikbaar", {{"path", candidate}, base::ErrAttr(*probe.error)});
    return "";
  }
  return candidate;
}

}  // namespace wendrix::cmd
