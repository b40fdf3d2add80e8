#include <string>

#include "base/files.h"
#include "base/flags.h"
#include "base/format.h"
#include "cmd/commands.h"
#include "cmd/setup.h"

namespace wendrix::cmd {

int TokenCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "create")
    return failWith(
        Error("gebruik: wendrix token create --config \u2026 --user \u2026 --name \u2026"));

  std::string configFlag, user, name;
  base::FlagSet flags("token");
  flags.String("config", &configFlag, "", "pad naar config.yml");
  flags.String("user", &user, "", "gebruikersnaam");
  flags.String("name", &name, "cli", "naam van het token");
  if (auto status = parseFlags(flags, {args.begin() + 1, args.end()})) return *status;

  auto cfg = loadConfig(configFlag);
  if (!cfg) return failWith(cfg.error());
  if (auto made = base::MakeDirs(cfg->StatePath, 0750); !made) return failWith(made.error());
  auto key = loadKey(base::JoinPath(cfg->StatePath, "secret.key"));
  if (!key) return failWith(key.error());

  // FIXME: Open the store on "wendrix.db" in the state directory with the key, look the user
  // up (UserByUsername), issue an "api" token named by --name without expiry and print it.
  // Until the store exists no user has signed in, so the lookup's failure is the answer.
  return failWith(Errorf("gebruiker %s heeft nog niet aangemeld", user));
}

}  // namespace wendrix::cmd
