#include <clocale>

#include "base/exec.h"
#include "cmd/cmd.h"

int main(int argc, char** argv) {
  // Archive and text code needs a UTF-8 character type; nothing else depends on the locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  wendrix::base::IgnoreSigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  return wendrix::cmd::Main(args);
}
