#include <cstdio>

#include "cmd/commands.h"

namespace wendrix::cmd {

int TokenCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "create") {
    std::fputs("gebruik: wendrix token create --config \u2026 --user \u2026 --name \u2026\n", stderr);
    return 1;
  }
  return 1;
}

}  // namespace wendrix::cmd
