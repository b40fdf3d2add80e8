/*
 * Swaps the process image through execve and reads from /proc and environ what is needed to start
 * the same program again. OwnPath, OwnArgs and Environment yield values in the form Exec takes.
 * Exec sets the signal mask and descriptor flags beforehand, since a successful execve never
 * returns; after a failed one it restores the mask and marks the kept descriptors close-on-exec
 * again.
 */
#include "reexec/reexec.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/files.h"

extern char** environ;

namespace wendrix::reexec {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// Marks every descriptor above standard error close-on-exec. close_range does it in one step
// on kernels since 5.11; older ones get the flag set one descriptor at a time.
void closeOnExecAbove2() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  int own = ::dirfd(dir);
  while (const dirent* ent = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(ent->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this listing itself, which
    // is closed below.
    if (end == ent->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

void setCloseOnExec(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC);
}

// The pointers borrow the strings' storage, so list must outlive the result unchanged; execve
// finds the end by the trailing null.
std::vector<char*> cArray(const std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (const auto& s : list) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::string> OwnPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(base::SysError("readlink", "/proc/self/exe", errno));
  std::string path(buf, static_cast<std::size_t>(n));
  // Linux appends this suffix to the link's target once the file is unlinked or replaced;
  // "/opt/app (deleted)" becomes "/opt/app" again.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

Result<std::vector<std::string>> OwnArgs() {
  std::string raw = TRY(base::ReadFile("/proc/self/cmdline"));
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a NUL, so "app\0-x\0\0" gives "app", "-x" and an empty third argument.
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

Status Exec(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::vector<int>& keep) {
  std::vector<std::string> argList = args.empty() ? std::vector<std::string>{program} : args;
  std::vector<char*> argv = cArray(argList);
  std::vector<char*> envp = cArray(env);

  // The new copy sets up its own signal handling; a mask inherited from a thread that waited
  // for signals would keep it deaf to them.
  sigset_t none, old;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &old);
  closeOnExecAbove2();
  // Must follow the blanket marking, which would otherwise set the flag on the kept descriptors
  // again.
  for (int fd : keep) setCloseOnExec(fd, false);
  ::execve(program.c_str(), argv.data(), envp.data());
  // Saved at once, because the calls below may overwrite errno.
  int err = errno;
  for (int fd : keep) setCloseOnExec(fd, true);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return Fail(base::SysError("exec", program, err));
}

}  // namespace wendrix::reexec
