#include "base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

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

// Starts the child; the pipes' child ends are dup'ed onto 0, 1 and 2 and everything else is
// closed in the child.
Result<pid_t> spawn(const Command& cmd, int in, int out, int err) {
  if (cmd.argv.empty()) return Fail(Error("exec: no program"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  int devnull = -1;
  if (in < 0 || out < 0 || err < 0) devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, in >= 0 ? in : devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, out >= 0 ? out : devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, err >= 0 ? err : devnull, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> envEntries = cmd.env ? cmd.env->Entries() : Env::FromProcess().Entries();
  std::vector<char*> argv, envp;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envEntries) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  if (cmd.argv[0].find('/') != std::string::npos) {
    rc = posix_spawn(&pid, cmd.argv[0].c_str(), &fa, &attr, argv.data(), envp.data());
  } else {
    rc = posix_spawnp(&pid, cmd.argv[0].c_str(), &fa, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (devnull >= 0) ::close(devnull);
  if (rc != 0) return Fail(SysError("exec", cmd.argv[0], rc));
  return pid;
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
  pid_t pid =
      TRY(spawn(cmd, in.r, out.w, cmd.stderr_to_stdout ? out.w : err.w));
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
