// "signals_probe drain": two terminate signals end the shared context once and the program
// ends normally (status 0). "signals_probe release": after Release, a terminate signal ends
// the program in the default way (killed by the signal); status 3 if it survives.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cmd/signals.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string mode = argv[1];
  wendrix::cmd::SignalContext signals;
  if (mode == "drain") {
    ::kill(::getpid(), SIGTERM);
    if (signals.ctx().Sleep(std::chrono::seconds(20))) return 4;  // Never ended.
    ::kill(::getpid(), SIGTERM);  // A second signal changes nothing.
    ::kill(::getpid(), SIGINT);
    return signals.ctx().Done() ? 0 : 5;
  }
  if (mode == "release") {
    signals.Release();
    ::kill(::getpid(), SIGTERM);
    signals.ctx().Sleep(std::chrono::seconds(20));
    return 3;
  }
  return 2;
}
