// A wendrix server (or another long-running program) started as a child for end-to-end tests:
// its standard output and error are collected as they come, its log can be waited for, and it
// can be signalled and waited for with a deadline. Also a free loopback port to listen on.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"

namespace wendrix::testing {

// A port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();
// Whether something accepts connections on 127.0.0.1:port.
bool PortAnswers(int port);

class Running {
 public:
  // Starts argv (argv[0] as a path) with the environment.
  static std::unique_ptr<Running> Start(const std::vector<std::string>& argv, base::Env env);
  ~Running();  // Kills a child that still runs.

  pid_t pid() const { return proc_.pid(); }
  std::string Out();
  std::string Err();
  // Waits until standard output holds text count times.
  bool WaitLog(const std::string& text, int count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Signal(int sig);
  // Waits until both streams are closed and the child has ended; none when it runs on.
  std::optional<base::Output> WaitExit(std::chrono::milliseconds limit);

 private:
  explicit Running(base::Process p);
  void pump(int fd, std::string* into, bool* closed);

  base::Process proc_;
  std::mutex mu_;
  std::string out_, err_;
  bool outClosed_ = false, errClosed_ = false;
  std::optional<base::Output> exit_;
  std::vector<std::thread> readers_;
};

}  // namespace wendrix::testing
