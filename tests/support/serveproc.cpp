/*
 * Runs a child program and gathers its output while a test goes on. Start launches the child and
 * two reader threads, which copy its standard output and error into strings; the test reads those
 * strings and the end-of-stream flags under the same mutex. The waiting calls poll this state
 * through WaitFor, and the destructor joins the readers before the object they write to goes away.
 */
#include "support/serveproc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/testutil.h"

namespace wendrix::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::size_t countOf(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// Port 0 lets the kernel choose, and getsockname reads the choice back. Closing the socket
// releases the port, so nothing reserves it until the caller listens.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool PortAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::unique_ptr<Running> Running::Start(const std::vector<std::string>& argv, base::Env env) {
  base::Command cmd;
  cmd.argv = argv;
  cmd.env = std::move(env);
  auto p = base::Process::Start(base::Context::Background(), cmd, {.in = false});
  if (!p) return nullptr;
  std::unique_ptr<Running> r(new Running(std::move(*p)));
  r->readers_.emplace_back(
      [raw = r.get()] { raw->pump(raw->proc_.stdout_fd(), &raw->out_, &raw->outClosed_); });
  r->readers_.emplace_back(
      [raw = r.get()] { raw->pump(raw->proc_.stderr_fd(), &raw->err_, &raw->errClosed_); });
  return r;
}

Running::Running(base::Process p) : proc_(std::move(p)) {}

// A zero limit still checks once, so a child whose streams have both closed is waited for rather
// than killed.
Running::~Running() {
  if (!WaitExit(std::chrono::milliseconds(0))) proc_.Kill();
  for (auto& t : readers_) t.join();
}

void Running::pump(int fd, std::string* into, bool* closed) {
  char buf[4096];
  for (;;) {
    // This read may block for long, so the lock is taken only afterwards; otherwise Out and Err
    // would wait for the child's next output.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<std::size_t>(n));
  }
  std::lock_guard lock(mu_);
  *closed = true;
}

std::string Running::Out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Running::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

bool Running::WaitLog(const std::string& text, int count, std::chrono::milliseconds limit) {
  return WaitFor([&] { return countOf(Out(), text) >= static_cast<std::size_t>(count); }, limit);
}

void Running::Signal(int sig) { ::kill(proc_.pid(), sig); }

std::optional<base::Output> Running::WaitExit(std::chrono::milliseconds limit) {
  // The first result is kept and handed out again, so the process is waited for only once.
  if (exit_) return exit_;
  bool closed = WaitFor(
      [&] {
        std::lock_guard lock(mu_);
        return outClosed_ && errClosed_;
      },
      limit);
  if (!closed) return std::nullopt;
  exit_ = proc_.Wait();
  return exit_;
}

}  // namespace wendrix::testing
