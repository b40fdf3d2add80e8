// The git child of a session: its standard streams are the session's pipes, and it dies with
// the server (a parent-death signal), so no git process outlives a crashed or killed listener.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "sshd/internal.h"

namespace wendrix::sshd {

namespace {

// The program's path: argv[0] itself when it names a path, else the first executable of that
// name on the PATH the child gets. Resolved before the fork, where nothing may allocate.
Result<std::string> programPath(const std::string& name, const base::Env& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = env.Get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  for (const auto& dir : base::Split(path, ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Fail(base::SysError("exec", name, ENOENT));
}

// In the child between fork and exec: only async-signal-safe calls. Writes errno to report
// when the exec failed.
[[noreturn]] void execChild(const char* path, char* const* argv, char* const* envp, int in, int out,
                            int err, pid_t parent, int report) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // The server died before the line above.
  ::setpgid(0, 0);
  // Move the three streams above 2 first, so that dup2 never overwrites one of them.
  int fds[3] = {::fcntl(in, F_DUPFD, 3), ::fcntl(out, F_DUPFD, 3), ::fcntl(err, F_DUPFD, 3)};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 0 || ::dup2(fds[i], i) < 0) {
      int e = errno;
      (void)!::write(report, &e, sizeof e);
      ::_exit(127);
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Everything above 2 except the report pipe, which closes itself on exec.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report - 1), 0);
  ::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
  ::execve(path, argv, envp);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

void ChildSlot::Set(pid_t pid) {
  std::lock_guard lock(mu_);
  pid_ = pid;
  reaped_ = false;
}

void ChildSlot::Kill() {
  std::lock_guard lock(mu_);
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

int ChildSlot::Wait() {
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    pid = pid_;
  }
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<pid_t> StartChild(const std::vector<std::string>& argv, const base::Env& env, int in,
                         int out, int err) {
  if (argv.empty()) return Fail(Error("exec: geen programma"));
  std::string path = TRY(programPath(argv[0], env));
  std::vector<std::string> entries = env.Entries();
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(base::SysError("pipe", "", errno));
  if (report[1] < 3) {  // Keep it clear of the three streams the child sets up.
    int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    ::close(report[1]);
    if (moved < 0) {
      ::close(report[0]);
      return Fail(base::SysError("pipe", "", errno));
    }
    report[1] = moved;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(base::SysError("fork", path, e));
  }
  if (pid == 0) execChild(path.c_str(), args.data(), envp.data(), in, out, err, parent, report[1]);
  ::close(report[1]);
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(base::SysError("exec", path, childErr));
  }
  return pid;
}

}  // namespace wendrix::sshd
