// "exec_probe orphan <pid file>": starts "sleep 600" through base::Process from a thread that
// ends at once, writes the sleeper's process id to the file and waits to be killed. The tests
// kill this program and watch whether the sleeper goes with it.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/exec.h"
#include "base/files.h"

int main(int argc, char** argv) {
  using namespace wendrix;
  if (argc != 3 || std::string(argv[1]) != "orphan") return 2;
  std::optional<base::Process> sleeper;
  std::thread([&] {
    base::Command c;
    c.argv = {"sleep", "600"};
    auto p = base::Process::Start(base::Context::Background(), c, {false, false, false});
    if (p) sleeper.emplace(std::move(*p));
  }).join();
  if (!sleeper) return 3;
  if (!base::WriteFileAtomic(argv[2], std::to_string(sleeper->pid()), 0644)) return 4;
  ::sleep(600);
  return 0;
}
