/*
 * Picks the command by the first argument and passes its result on as the exit status; a missing
 * or unknown command prints the usage on standard error and gives 2.
 */
#include <cstdio>
#include <iostream>

#include "cmd/cmd.h"
#include "cmd/commands.h"

namespace wendrix::cmd {

namespace {

constexpr const char* kUsage =
    "Wendrix\n"
    "\n"
    "  wendrix serve --config /etc/wendrix/config.yml\n"
    "  wendrix hook pre-receive\n"
    "  wendrix token create --config /etc/wendrix/config.yml --user rix --name laptop\n"
    "  wendrix example-config\n"
    "  wendrix version\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& word = args[0];
  // Drops the command word, so a command sees only its own arguments: "token create" hands
  // TokenCommand a list that starts with "create".
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "version" || word == "--version") {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (word == "example-config") {
    const std::string& text = ExampleConfig();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (word == "hook") return Hook(rest);
  if (word == "token") return TokenCommand(rest);
  if (word == "serve") return Serve(rest);
  return usage();
}

}  // namespace wendrix::cmd
