#include "base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "base/files.h"

extern char** environ;

namespace wendrix::base {

Env Env::FromProcess(std::initializer_list<std::string_view> drop_prefixes) {
  Env e;
  for (char** p = environ; p && *p; ++p) {
    std::string_view kv = *p;
    std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = kv.substr(0, eq);
    bool drop = false;
    for (auto pre : drop_prefixes)
      if (name.starts_with(pre)) drop = true;
    if (!drop) e.vars_[std::string(name)] = std::string(kv.substr(eq + 1));
  }
  return e;
}

Env& Env::Set(std::string name, std::string value) {
  vars_[std::move(name)] = std::move(value);
  return *this;
}

Env& Env::Unset(const std::string& name) {
  vars_.erase(name);
  return *this;
}

std::optional<std::string> Env::Get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Env::Entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

std::size_t RaiseDescriptorLimit() {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);  // Refused, the limit stays as it was.
  }
  return DescriptorLimit();
}

std::size_t DescriptorLimit() {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0) return 1024;  // Never fails on Linux.
  if (nofile.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(nofile.rlim_cur);
}

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct PipePair {
  int r = -1, w = -1;
  ~PipePair() {
    closeFd(r);
    closeFd(w);
  }
};

Status makePipe(PipePair& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  p.r = fds[0];
  p.w = fds[1];
  return {};
}

void setNonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void killGroup(pid_t pid) {
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

Output reap(pid_t pid) {
  Output o;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    o.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.term_signal = WTERMSIG(status);
  }
  return o;
}

// Starting children. posix_spawn cannot ask the kernel to signal a child when its parent dies,
// so children are started with clone(CLONE_VM | CLONE_VFORK) the way posix_spawn itself does it,
// plus PR_SET_PDEATHSIG. The kernel sends that signal when the *thread* that started the child
// ends, not the process; with a thread per connection that would kill a child whose request
// handed it on, so every child is started by one of a few spawner threads that live as long as
// the process. A child therefore dies when the server dies, however it dies.
struct SpawnJob {
  // What the child needs, prepared by the caller: nothing is allocated after the clone.
  std::vector<std::string> paths;  // Programs to try in order (argv[0] looked up on PATH).
  std::vector<char*> argv, envp, path_ptrs;
  // The same lists as plain arrays ending in a null pointer, for the child.
  char* const* path_list = nullptr;
  char* const* argv_list = nullptr;
  char* const* envp_list = nullptr;
  int fds[3] = {-1, -1, -1};
  const char* dir = nullptr;
  int death_signal = 0;
  pid_t parent = 0;
  int close_from_limit = 0;  // Where the fallback close loop stops when close_range is missing.
  // The outcome.
  int err = 0;
  pid_t pid = -1;
  bool done = false;
};

constexpr std::size_t kChildStack = 64 * 1024;
constexpr int kSpawners = 2;

// The layout the kernel's rt_sigaction reads and writes on x86-64 and arm64.
struct KernelSigaction {
  __sighandler_t handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

#define WX_CHILD __attribute__((no_sanitize("address", "undefined"), noinline))

// A system call's result in the child: the value, or minus the error number.
WX_CHILD long childSys(long rc) { return rc == -1 ? -static_cast<long>(errno) : rc; }

// Ends the child after a failure that the spawner reports as the start's error.
WX_CHILD int childFail(SpawnJob* job, long rc) {
  job->err = rc < 0 ? static_cast<int>(-rc) : EINVAL;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// Runs in the child, on the spawner's memory until exec: raw system calls only (no allocation,
// no locks, nothing a sanitizer intercepts or checks), and any failure is reported through
// job->err.
WX_CHILD int childMain(void* arg) {
  auto* job = static_cast<SpawnJob*>(arg);
  long rc;
  if (job->death_signal != 0) {
    rc = childSys(::syscall(SYS_prctl, PR_SET_PDEATHSIG, job->death_signal, 0, 0, 0));
    if (rc < 0) return childFail(job, rc);
    // The server died before the signal was asked for: end now.
    if (::syscall(SYS_getppid) != job->parent) return childFail(job, -ESRCH);
  }
  rc = childSys(::syscall(SYS_setpgid, 0, 0));
  if (rc < 0) return childFail(job, rc);
  // Handlers of ours mean nothing after exec, and the few signals a child must see in their
  // default form start that way; the spawner's all-blocking mask is lifted last.
  for (int s = 1; s < 65; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    KernelSigaction old{};
    if (::syscall(SYS_rt_sigaction, s, nullptr, &old, 8) != 0) continue;
    bool reset = old.handler != SIG_IGN && old.handler != SIG_DFL;
    if (s == SIGPIPE || s == SIGINT || s == SIGTERM || s == SIGHUP || s == SIGQUIT || s == SIGCHLD)
      reset = true;
    if (!reset) continue;
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, s, &dfl, nullptr, 8);
  }
  // Standard streams: first moved above 2, so no source is overwritten by another's dup.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    rc = childSys(::syscall(SYS_fcntl, job->fds[i], F_DUPFD, 10));
    if (rc < 0) return childFail(job, rc);
    moved[i] = static_cast<int>(rc);
  }
  for (int i = 0; i < 3; ++i) {
    rc = childSys(::syscall(SYS_dup2, moved[i], i));
    if (rc < 0) return childFail(job, rc);
  }
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < job->close_from_limit; ++fd) ::syscall(SYS_close, fd);
  }
  if (job->dir) {
    rc = childSys(::syscall(SYS_chdir, job->dir));
    if (rc < 0) return childFail(job, rc);
  }
  unsigned long empty = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, 8);
  long last = -ENOENT;
  bool denied = false;
  for (char* const* path = job->path_list; *path; ++path) {
    last = childSys(::syscall(SYS_execve, *path, job->argv_list, job->envp_list));
    if (last == -EACCES) denied = true;
    // As execvp: a program that is not there, or not ours to run, sends us on to the next.
    if (last != -ENOENT && last != -ENOTDIR && last != -EACCES) break;
  }
  if (denied && (last == -ENOENT || last == -ENOTDIR)) last = -EACCES;
  return childFail(job, last);
}

class Spawner {
 public:
  static Spawner& Get() {
    // Never destroyed: its threads must outlive every child, so they end with the process.
    static Spawner* s = new Spawner();
    return *s;
  }

  void Run(SpawnJob& job) {
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    work_.notify_one();
    done_.wait(lock, [&] { return job.done; });
  }

 private:
  Spawner() {
    for (int i = 0; i < kSpawners; ++i) std::thread([this] { loop(); }).detach();
  }

  void loop() {
    // Signals for the process go to other threads; a child starts with every signal blocked
    // and unblocks them itself after resetting its handlers.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    for (;;) {
      SpawnJob* job;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      if (stack == MAP_FAILED) {
        job->err = ENOMEM;
      } else {
        // CLONE_VFORK: this thread waits until the child has called exec or exited, so the
        // job and the stack are free again afterwards.
        pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kChildStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, job);
        if (pid < 0) {
          job->err = errno;
        } else if (job->err != 0) {
          int status;
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
        } else {
          job->pid = pid;
        }
      }
      std::lock_guard lock(mu_);
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<SpawnJob*> queue_;
};

// The programs execvp would try for argv[0]: the name itself when it holds a "/", else each
// folder of our PATH joined with it.
std::vector<std::string> candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = ::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view d = dirs.substr(0, colon);
    out.push_back((d.empty() ? std::string(".") : std::string(d)) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// Starts the child; the pipes' child ends become 0, 1 and 2 and everything else is closed in
// the child.
Result<pid_t> spawn(const Command& cmd, int in, int out, int err) {
  if (cmd.argv.empty()) return Fail(Error("exec: no program"));
  SpawnJob job;
  int devnull = -1;
  if (in < 0 || out < 0 || err < 0) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return Fail(SysError("open", "/dev/null", errno));
  }
  job.fds[0] = in >= 0 ? in : devnull;
  job.fds[1] = out >= 0 ? out : devnull;
  job.fds[2] = err >= 0 ? err : devnull;
  job.paths = candidates(cmd.argv[0]);
  std::vector<std::string> envEntries = cmd.env ? cmd.env->Entries() : Env::FromProcess().Entries();
  for (const auto& a : cmd.argv) job.argv.push_back(const_cast<char*>(a.c_str()));
  job.argv.push_back(nullptr);
  for (const auto& e : envEntries) job.envp.push_back(const_cast<char*>(e.c_str()));
  job.envp.push_back(nullptr);
  for (auto& p : job.paths) job.path_ptrs.push_back(p.data());
  job.path_ptrs.push_back(nullptr);
  job.path_list = job.path_ptrs.data();
  job.argv_list = job.argv.data();
  job.envp_list = job.envp.data();
  if (!cmd.dir.empty()) job.dir = cmd.dir.c_str();
  job.death_signal = cmd.death_signal;
  job.parent = ::getpid();
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  job.close_from_limit = static_cast<int>(std::min<rlim_t>(nofile.rlim_cur, 1 << 16));
  Spawner::Get().Run(job);
  if (devnull >= 0) ::close(devnull);
  if (job.err != 0) return Fail(SysError("exec", cmd.argv[0], job.err));
  return job.pid;
}

}  // namespace

std::string ExitText(const Output& out) {
  if (out.term_signal != 0) {
    const char* name = strsignal(out.term_signal);
    std::string s = name ? name : "signal";
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return "signal: " + s;
  }
  return "exit status " + std::to_string(out.exit_code);
}

Result<Output> Run(const Context& parent, const Command& cmd) {
  Context ctx = parent;
  CancelFunc cancelTimeout;
  if (cmd.timeout.count() > 0) std::tie(ctx, cancelTimeout) = WithTimeout(parent, cmd.timeout);
  if (auto st = ctx.Err(); !st) return Fail(st.error());

  PipePair in, out, err;
  TRY(makePipe(in));
  TRY(makePipe(out));
  if (!cmd.stderr_to_stdout) TRY(makePipe(err));
  pid_t pid = TRY(spawn(cmd, in.r, out.w, cmd.stderr_to_stdout ? out.w : err.w));
  closeFd(in.r);
  closeFd(out.w);
  closeFd(err.w);
  setNonblock(in.w);
  setNonblock(out.r);
  if (err.r >= 0) setNonblock(err.r);

  CancelFd cancel(ctx);
  Output result;
  std::string_view input = cmd.input;
  if (input.empty()) closeFd(in.w);
  bool ended = false;  // By cancellation or deadline.
  bool limited = false;
  char buf[65536];
  while (out.r >= 0 || err.r >= 0) {
    pollfd fds[4];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (out.r >= 0) iOut = n, fds[n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) iErr = n, fds[n++] = {err.r, POLLIN, 0};
    if (in.w >= 0) iIn = n, fds[n++] = {in.w, POLLOUT, 0};
    int iCancel = n;
    fds[n++] = {cancel.fd(), POLLIN, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), ctx.RemainingMs(-1));
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[iCancel].revents || ctx.Done()) {
      ended = true;
      break;
    }
    auto drain = [&](int idx, int& fd, std::string& dst, bool isOut) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      while (true) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) return;
          closeFd(fd);
          return;
        }
        if (r == 0) {
          closeFd(fd);
          return;
        }
        std::size_t take = static_cast<std::size_t>(r);
        if (isOut && cmd.output_limit > 0 && dst.size() + take >= cmd.output_limit) {
          take = cmd.output_limit - dst.size();
          dst.append(buf, take);
          limited = true;
          return;
        }
        dst.append(buf, take);
      }
    };
    drain(iOut, out.r, result.out, true);
    if (limited) break;
    drain(iErr, err.r, result.err, false);
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.w, input.data(), std::min<std::size_t>(input.size(), 65536));
      if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) closeFd(in.w);
    }
  }
  closeFd(in.w);
  if (ended || limited) killGroup(pid);
  Output status = reap(pid);
  result.exit_code = status.exit_code;
  result.term_signal = status.term_signal;
  result.limited = limited;
  if (ended) {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    return Fail(ErrCanceled);
  }
  return result;
}

struct Process::Watch {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  std::optional<std::stop_callback<std::function<void()>>> cb;
};

Result<Process> Process::Start(const Context& ctx, const Command& cmd, Pipes pipes) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  PipePair in, out, err;
  if (pipes.in) TRY(makePipe(in));
  if (pipes.out) TRY(makePipe(out));
  if (pipes.err) TRY(makePipe(err));
  pid_t pid = TRY(spawn(cmd, in.r, out.w, err.w));
  Process p;
  p.pid_ = pid;
  p.in_ = in.w;
  in.w = -1;
  p.out_ = out.r;
  out.r = -1;
  p.err_ = err.r;
  err.r = -1;
  p.watch_ = std::make_unique<Watch>();
  p.watch_->pid = pid;
  Watch* w = p.watch_.get();
  p.watch_->cb.emplace(ctx.Token(), std::function<void()>([w] {
                         std::lock_guard lock(w->mu);
                         if (!w->reaped) killGroup(w->pid);
                       }));
  return p;
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    in_ = o.in_;
    out_ = o.out_;
    err_ = o.err_;
    watch_ = std::move(o.watch_);
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = -1;
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && watch_ && !watch_->reaped) {
    Kill();
    Wait();
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

void Process::CloseStdin() { closeFd(in_); }

void Process::Kill() {
  if (!watch_) return;
  std::lock_guard lock(watch_->mu);
  if (!watch_->reaped) killGroup(pid_);
}

Output Process::Wait() {
  closeFd(in_);
  if (!watch_ || watch_->reaped) return Output{};
  Output o = reap(pid_);
  {
    std::lock_guard lock(watch_->mu);
    watch_->reaped = true;
  }
  watch_->cb.reset();
  return o;
}

}  // namespace wendrix::base
