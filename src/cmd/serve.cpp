#include <string>

#include "base/flags.h"
#include "cmd/commands.h"
#include "cmd/setup.h"

namespace wendrix::cmd {

int Serve(const std::vector<std::string>& args) {
  std::string configFlag;
  base::FlagSet flags("serve");
  flags.String("config", &configFlag, "", "pad naar config.yml");
  if (auto status = parseFlags(flags, args)) return *status;

  auto cfg = loadConfig(configFlag);
  if (!cfg) return failWith(cfg.error());
  // FIXME: Start the server (state directory, key, store, web server) once those exist.
  return failWith(Error("serve: de server is nog niet gebouwd"));
}

}  // namespace wendrix::cmd
