/*
 * Creates a token for an existing user from the command line, working directly on the database in
 * the state directory. The order is fixed by what each step needs: the configuration gives the
 * state path, that path holds the key and the database, and the store opens with the key. A
 * failing step ends the command with a message and a nonzero status.
 */
#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/flags.h"
#include "base/format.h"
#include "cmd/commands.h"
#include "cmd/setup.h"
#include "store/store.h"
#include "store/tokens.h"
#include "store/users.h"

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

  // The server may be running on the same file: the write-ahead log and the busy timeout let
  // both work at once. The store closes on every way out.
  auto db = store::Store::Open(base::JoinPath(cfg->StatePath, "wendrix.db"), *key);
  if (!db) return failWith(db.error());
  auto ctx = base::Context::Background();
  auto found = store::UserByUsername(**db, ctx, user);
  // The user must already be in the store, since no step here adds one.
  if (!found) return failWith(Errorf("gebruiker %s heeft nog niet aangemeld", user));
  auto token = store::CreateToken(**db, ctx, found->ID, name);
  if (!token) return failWith(token.error());
  std::string line = *token + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // The token is already printed by now, so a failed close gives status 1 after usable output.
  if (auto closed = (*db)->Close(); !closed) return failWith(closed.error());
  return 0;
}

}  // namespace wendrix::cmd
