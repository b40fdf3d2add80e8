// "serve_restart_driver serve --config FILE": runs serve like the wendrix program does; while
// it serves, the file named by WXTEST_RESTART_TRIGGER appearing makes it remove the file and
// request a restart. The fresh copy (same process, same arguments) finds no file and serves on.
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/exec.h"
#include "cmd/serve.h"
#include "server/core/server.h"

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  wendrix::base::IgnoreSigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "serve") return 2;
  const char* trigger = std::getenv("WXTEST_RESTART_TRIGGER");
  if (!trigger) return 2;

  auto [stop, cancel] = wendrix::base::WithCancel(wendrix::base::Context::Background());
  std::thread watcher;
  wendrix::cmd::ServeHooks hooks;
  hooks.on_server = [&, stop = stop](wendrix::server::Server& web) {
    watcher = std::thread([&web, stop, path = std::string(trigger)] {
      while (stop.Sleep(std::chrono::milliseconds(20))) {
        if (::unlink(path.c_str()) == 0) {
          web.RequestRestart();
          return;
        }
      }
    });
  };
  int status = wendrix::cmd::Serve({args.begin() + 1, args.end()}, hooks);
  cancel();
  if (watcher.joinable()) watcher.join();
  return status;
}
