// Tag holds: a ref transaction kept open in "git update-ref --stdin".
#include "gitrepo/taghold.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/run.h"
#include "names/names.h"

namespace wendrix::gitrepo {

const Error ErrSymbolicTag("symbolic tag");
const Error ErrTagMissing("tag missing");
const Error ErrTagNotCommit("tag is not a commit");
const Error ErrTagRefBusy("tag ref busy");
const Error ErrTagRefChanged("tag ref changed");
const Error ErrTagRefLockFailed("tag ref lock failed");

namespace {

using Clock = std::chrono::steady_clock;

// The hold's retry budget, and the limit of each read from git and of each wait for its end.
constexpr auto kBudget = std::chrono::seconds(5);
constexpr auto kRetry = std::chrono::milliseconds(20);
constexpr std::size_t kMaxLine = 1024;
constexpr std::size_t kMaxErrText = 64 << 10;

// An error of the kind carrying git's message: it reads as the kind, and the frame below it
// reads as the message and wraps the kind.
Error tagRefError(const Error& kind, std::string detail) {
  return WithText(kind.Text(), WithText(std::move(detail), kind));
}

Error ctxError(const base::Context& ctx) {
  auto st = ctx.Err();
  return st ? base::ErrCanceled : st.error();
}

// Nothing of the server's environment but what git needs to run.
base::Env gitExecEnv() {
  base::Env env;
  env.Set("LC_ALL", "C");
  env.Set("GIT_TERMINAL_PROMPT", "0");
  const char* path = std::getenv("PATH");
  env.Set("PATH", path && *path ? path : "/usr/bin:/bin");
  if (const char* home = std::getenv("HOME"); home && *home) env.Set("HOME", home);
  return env;
}

base::Command gitCommand(std::string_view git, const std::string& dir,
                         const std::vector<std::string>& args) {
  base::Command cmd;
  std::vector<std::string> all = {"-C", dir};
  all.insert(all.end(), args.begin(), args.end());
  cmd.argv = GitArgv(git, all);
  cmd.env = gitExecEnv();
  return cmd;
}

// git's standard output trimmed; a failure is the run's own error (its exit status).
Result<std::string> gitLine(const base::Context& ctx, std::string_view git, const std::string& dir,
                            const std::vector<std::string>& args) {
  auto out = TRY(base::Run(ctx, gitCommand(git, dir, args)));
  if (!out.ok()) return Fail(Error(base::ExitText(out)));
  return base::Trim(out.out);
}

// 40 or 64 hexadecimal digits in either case, in lower case.
std::optional<std::string> normalizeOID(std::string_view id) {
  if (id.size() != 40 && id.size() != 64) return std::nullopt;
  if (id.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return std::nullopt;
  return base::ToLower(id);
}

// Writes to a pipe whose reader may have ended: a broken pipe is an error, never a signal that
// ends the server (whatever the process does with SIGPIPE).
bool writeAll(int fd, std::string_view data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      if (errno == EPIPE) {
        // Take the signal this write raised, so it is not delivered once unblocked.
        timespec zero{};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

}  // namespace

// One running transaction.
struct RefHold::Proc {
  std::optional<base::Process> proc;  // Absent when git never started.
  std::string err_text;               // git's standard error as read so far.
  bool err_ended = false;
  bool finished = false;
  std::string detail;  // The trimmed standard error once git has ended.
  bool abort_ok = false;

  // Reads what git wrote to standard error, waiting at most ms for something.
  void readErr(int ms) {
    if (err_ended || !proc) return;
    pollfd p{proc->stderr_fd(), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n <= 0) {
      err_ended = true;
      return;
    }
    if (err_text.size() < kMaxErrText) err_text.append(buf, static_cast<std::size_t>(n));
  }

  Status write(std::string_view line) {
    if (line.find_first_of("\r\n") != std::string_view::npos) return Fail(ErrTagRefLockFailed);
    if (!proc || !writeAll(proc->stdin_fd(), std::string(line) + "\n"))
      return Fail(Error("update-ref: schrijven mislukt"));
    return {};
  }

  // One line of git's answer, trimmed; an error when git ends, says nothing for 5 s or writes
  // a line longer than 1024 bytes.
  Result<std::string> readLine() {
    if (!proc) return Fail(Error("update-ref: niet gestart"));
    auto deadline = Clock::now() + kBudget;
    std::string line;
    while (true) {
      int ms = msUntil(deadline);
      if (ms == 0) return Fail(Error("update-ref: geen antwoord"));
      pollfd fds[2] = {{proc->stdout_fd(), POLLIN, 0},
                       {err_ended ? -1 : proc->stderr_fd(), POLLIN, 0}};
      int rc = ::poll(fds, 2, ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Fail(base::SysError("poll", "", errno));
      if (fds[1].revents) readErr(0);
      if (!fds[0].revents) continue;
      char c;
      ssize_t n = ::read(fds[0].fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(Error("update-ref: einde van de uitvoer"));
      if (c == '\n') return base::Trim(line);
      if (line.size() == kMaxLine) return Fail(ErrTagRefLockFailed);
      line.push_back(c);
    }
  }

  // True once git has ended, without reaping it; waits at most until the deadline, reading
  // standard error meanwhile.
  bool waitExit(Clock::time_point deadline) {
    while (true) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(proc->pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
              0 &&
          info.si_pid != 0)
        return true;
      int ms = msUntil(deadline);
      if (ms == 0) return false;
      if (err_ended)
        ::poll(nullptr, 0, std::min(ms, 5));
      else
        readErr(std::min(ms, 5));
    }
  }

  Status reap() {
    if (!proc) return {};
    if (!waitExit(Clock::now() + kBudget)) {
      ::kill(proc->pid(), SIGTERM);
      if (!waitExit(Clock::now() + kBudget)) {
        // The lock must not stay with a git that ignores both its input and the signal.
        proc->Kill();
        proc->Wait();
        return Fail(ErrTagRefLockFailed);
      }
    }
    // git has ended, so its standard error ends once what it wrote has been read.
    auto deadline = Clock::now() + kBudget;
    while (!err_ended && msUntil(deadline) > 0) readErr(msUntil(deadline));
    base::Output out = proc->Wait();
    if (out.ok()) return {};
    return Fail(Error(base::ExitText(out)));
  }

  Status finish(bool abort) {
    if (finished) return {};
    finished = true;
    if (abort && proc) {
      if (write("abort")) {
        auto line = readLine();
        abort_ok = line && *line == "abort: ok";
      }
    }
    // The end of input also aborts an open transaction.
    if (proc) proc->CloseStdin();
    Status st = reap();
    detail = base::Trim(err_text);
    if (abort_ok) return {};
    return st;
  }
};

namespace {

Error classifyPrepare(const std::string& detail) {
  std::string lower = base::ToLower(detail);
  // Another process holds the tag's lock file.
  if (base::Contains(lower, "file exists") || base::Contains(lower, "unable to create"))
    return tagRefError(ErrTagRefBusy, detail);
  return tagRefError(ErrTagRefChanged, detail);
}

// One attempt to open the transaction and take the lock.
Result<RefHold> acquireTagRef(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::string& ref,
                              const std::string& oid) {
  if (ctx.Done()) return Fail(ctxError(ctx));
  // Not bound to the context: the child lives until the hold is finished.
  auto started = TRY(base::Process::Start(base::Context::Background(),
                                          gitCommand(git, dir, {"update-ref", "--stdin"}), {}));
  auto p = std::make_unique<RefHold::Proc>();
  p->proc.emplace(std::move(started));
  auto lock_failed = [&] {
    (void)p->finish(false);
    return Fail(tagRefError(ErrTagRefLockFailed, p->detail));
  };
  if (!p->write("option no-deref") || !p->write("start")) return lock_failed();
  auto line = p->readLine();
  if (!line || *line != "start: ok") return lock_failed();
  if (!p->write("verify " + ref + " " + oid) || !p->write("prepare")) return lock_failed();
  line = p->readLine();
  if (line && *line == "prepare: ok") return RefHold(std::move(p));
  (void)p->finish(false);
  return Fail(classifyPrepare(p->detail));
}

}  // namespace

RefHold::RefHold() = default;
RefHold::RefHold(std::unique_ptr<Proc> proc) : proc_(std::move(proc)) {}
RefHold::RefHold(RefHold&&) noexcept = default;

RefHold& RefHold::operator=(RefHold&& o) noexcept {
  if (this != &o) {
    (void)Release();
    proc_ = std::move(o.proc_);
  }
  return *this;
}

RefHold::~RefHold() { (void)Release(); }

Status RefHold::Release() {
  if (!proc_) return {};
  return proc_->finish(true);
}

std::string TagRefDetail(const Error& err) {
  for (const Error* e = &err; e; e = e->Cause()) {
    const Error* kind = e->Cause();
    if (!kind) break;
    for (const Error* k : {&ErrTagRefBusy, &ErrTagRefChanged, &ErrTagRefLockFailed})
      if (&kind->frame() == &k->frame()) return e->Text();
  }
  return "";
}

Result<ResolvedTag> ResolveTag(const base::Context& ctx, std::string_view git,
                               const std::string& dir, const std::string& tag) {
  TRY(names::ValidTag(tag));
  ResolvedTag res{tag, TagRef(tag), "", ""};
  if (gitLine(ctx, git, dir, WithRevs({"symbolic-ref", "-q"}, {res.ref})))
    return Fail(ErrSymbolicTag);
  if (ctx.Done()) return Fail(ctxError(ctx));
  auto object = gitLine(ctx, git, dir, WithRevs({"rev-parse", "--verify"}, {res.ref}));
  if (!object) return Fail(ctx.Done() ? ctxError(ctx) : ErrTagMissing);
  auto object_id = normalizeOID(*object);
  if (!object_id) return Fail(ErrTagMissing);
  auto commit =
      gitLine(ctx, git, dir, WithRevs({"rev-parse", "--verify"}, {res.ref + "^{commit}"}));
  if (!commit) return Fail(ctx.Done() ? ctxError(ctx) : ErrTagNotCommit);
  auto commit_id = normalizeOID(*commit);
  if (!commit_id) return Fail(ErrTagNotCommit);
  res.object = std::move(*object_id);
  res.commit = std::move(*commit_id);
  return res;
}

Result<RefHold> HoldTagRef(const base::Context& ctx, std::string_view git, const std::string& dir,
                           const std::string& tag, std::string_view expected) {
  TRY(names::ValidTag(tag));
  auto oid = normalizeOID(expected);
  if (!oid) return Fail(ErrTagRefLockFailed);
  const std::string ref = "refs/tags/" + tag;
  auto deadline = Clock::now() + kBudget;
  while (true) {
    if (ctx.Done()) return Fail(ctxError(ctx));
    auto hold = acquireTagRef(ctx, git, dir, ref, *oid);
    if (hold) return hold;
    if (!hold.error().Is(ErrTagRefBusy)) return hold;
    if (Clock::now() >= deadline)
      return Fail(tagRefError(ErrTagRefLockFailed, TagRefDetail(hold.error())));
    if (!ctx.Sleep(kRetry)) return Fail(ctxError(ctx));
  }
}

}  // namespace wendrix::gitrepo
