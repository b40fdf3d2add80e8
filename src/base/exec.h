// Child processes: posix_spawn with an explicit argument list (never a shell unless the
// caller runs one on purpose), an environment built as a map in which a later entry replaces
// an earlier one, a working folder, and standard streams as pipes read concurrently. Each
// child leads its own process group, which is killed as a whole on cancellation or time-out,
// so no grandchild outlives it, and each child is signalled when this process dies, so none
// outlives the server. Every descriptor of ours is close-on-exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::base {

// An environment: variable name to value, a later Set replacing an earlier value.
class Env {
 public:
  Env() = default;
  // The running process's environment without the variables that begin with any of the
  // given prefixes (the server drops inherited "WENDRIX_" variables before adding its own).
  static Env FromProcess(std::initializer_list<std::string_view> drop_prefixes = {"WENDRIX_"});
  Env& Set(std::string name, std::string value);
  Env& Unset(const std::string& name);
  std::optional<std::string> Get(const std::string& name) const;
  std::vector<std::string> Entries() const;  // "NAME=value", sorted by name.

 private:
  std::map<std::string, std::string> vars_;
};

struct Command {
  std::vector<std::string> argv;         // argv[0] is looked up on PATH when it holds no "/".
  std::optional<Env> env;                // Absent: Env::FromProcess().
  std::string dir;                       // Working folder; empty: ours.
  std::string input;                     // Written to standard input, which is then closed.
  std::chrono::milliseconds timeout{0};  // 0: none besides the context's.
  std::size_t output_limit = 0;   // Stop the child once stdout holds this many bytes; 0: none.
  bool stderr_to_stdout = false;  // Both streams into Output::out, in the order written.
  // The signal the child gets when this process ends, however it ends (git wants SIGTERM, which
  // lets it take its own children along); 0: none, the child may outlive us.
  int death_signal = SIGKILL;
};

struct Output {
  int exit_code = -1;    // The exit status; -1 when a signal ended it.
  int term_signal = 0;   // The signal that ended it, 0 when it exited.
  std::string out;       // Standard output (cut at output_limit).
  std::string err;       // Standard error.
  bool limited = false;  // The output limit was reached and the child was stopped.
  bool ok() const { return exit_code == 0; }
};

// Runs the command to its end. Errors: the program could not be started, or the context or
// the time limit ended it (ErrCanceled / ErrDeadlineExceeded in the chain; the child's group
// is killed first). A non-zero exit status is not an error here: callers read Output.
Result<Output> Run(const Context& ctx, const Command& cmd);

// "exit status 3" or "signal: killed": the text of a failed run's status.
std::string ExitText(const Output& out);

// A running child with its standard streams as pipes, for callers that stream (the git HTTP
// bridge, the SSH listener). The context's cancellation kills the group.
class Process {
 public:
  struct Pipes {
    bool in = true, out = true, err = true;
  };
  static Result<Process> Start(const Context& ctx, const Command& cmd, Pipes pipes);
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // Kills and reaps a child still running.

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }  // -1 when not piped or closed.
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void CloseStdin();
  // Kills the whole process group.
  void Kill();
  // Waits for the end; closes the pipes first when asked.
  Output Wait();

 private:
  Process() = default;
  struct Watch;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::unique_ptr<Watch> watch_;
};

// Ignores SIGPIPE for the whole process (writes to a closed pipe or socket return EPIPE).
void IgnoreSigpipe();

// Raises the process's soft limit of open descriptors to its hard limit, so that a server is
// bounded by its own shares of them rather than by a low default. Children inherit the raised
// limit. Answers the soft limit in force afterwards, as DescriptorLimit does.
std::size_t RaiseDescriptorLimit();
// The soft limit of open descriptors in force; an unlimited one reads as the largest size.
std::size_t DescriptorLimit();

}  // namespace wendrix::base
