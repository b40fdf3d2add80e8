#include <cstdio>

#include "cmd/commands.h"

namespace wendrix::cmd {

int Hook(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "pre-receive") {
    std::fputs("gebruik: wendrix hook pre-receive\n", stderr);
    return 2;
  }
  // FIXME: Judge the push once the push policy exists.
  std::fputs("push geweigerd: geen Wendrix-rol\n", stderr);
  return 1;
}

}  // namespace wendrix::cmd
