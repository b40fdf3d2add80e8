// The listener: the host key and server configuration, the TCP socket, the accept loop with its
// bounds, one task per connection, and the end: the socket closes when the context ends and
// running connections get a short drain before they are cut.
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/netip.h"
#include "base/strings.h"
#include "sshd/internal.h"

namespace wendrix::sshd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAcceptPauseMs = 100;  // After a failed accept, so the log is not flooded.

struct BindFree {
  void operator()(ssh_bind_struct* b) const { ssh_bind_free(b); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Result<int> listenTCP(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return Fail(Errorf("ssh: listen %s: %w", addr, hp.error()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  int rc = ::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("ssh: listen %s: %s", addr, std::string(gai_strerror(rc))));
  int fd = -1, lastErrno = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    lastErrno = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0)
    return Fail(Errorf("ssh: listen %s: %s", addr, std::string(std::strerror(lastErrno))));
  return fd;
}

// The server configuration every connection copies: public-key authentication only (set per
// session), the key exchanges, the host key, and nothing from the system's libssh files.
Result<std::unique_ptr<ssh_bind_struct, BindFree>> makeBind(KeyPtr key) {
  std::unique_ptr<ssh_bind_struct, BindFree> bind(ssh_bind_new());
  if (!bind) return Fail(Error("ssh: geen bind"));
  bool no = false;
  ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  std::string kex = base::Join(KexAlgorithms(), ",");
  if (kex.empty() ||
      ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_KEY_EXCHANGE, kex.c_str()) != SSH_OK)
    return Fail(Error("ssh: geen bruikbare sleuteluitwisseling"));
  // The bind owns the key once it took it.
  if (ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, key.get()) != SSH_OK)
    return Fail(Errorf("ssh: hostsleutel: %s", std::string(ssh_get_error(bind.get()))));
  (void)key.release();
  return bind;
}

}  // namespace

struct Server::Impl {
  struct Slot {
    ConnState state;
    std::thread thread;
  };
  int stop_fd = -1;  // Readable once running connections are to be cut.
  std::list<std::unique_ptr<Slot>> conns;

  // Joins the connections that ended.
  void reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->state.done) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  int unauthenticated() const {
    int n = 0;
    for (const auto& s : conns) n += s->state.authenticated ? 0 : 1;
    return n;
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

void Server::SetStorage(const std::string& path) {
  std::unique_lock lock(storageMu_);
  storage_ = path;
}

std::string Server::Storage() const {
  std::shared_lock lock(storageMu_);
  return storage_;
}

Status Server::Run(const base::Context& ctx) {
  ssh_init();
  KeyPtr key = TRY(LoadHostKey(HostKey));
  auto bind = TRY(makeBind(std::move(key)));
  Fd listener(TRY(listenTCP(Listen)));
  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0) return Fail(base::SysError("eventfd", "", errno));
  impl_->stop_fd = stop.get();
  base::CancelFd cancel(ctx);

  while (!ctx.Done()) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, 1000);
    impl_->reap();
    if (rc <= 0 || fds[1].revents != 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      if (Log) Log->Error("ssh accept", {base::ErrAttr(base::SysError("accept", "", e))});
      ::poll(&fds[1], 1, kAcceptPauseMs);
      continue;
    }
    // Over a bound the connection closes at once, before any work is spent on it.
    if (impl_->conns.size() >= static_cast<std::size_t>(std::max(Bounds.max_connections, 0)) ||
        impl_->unauthenticated() >= Bounds.max_unauthenticated) {
      ::close(fd);
      continue;
    }
    ssh_session session = ssh_new();
    if (session == nullptr || ssh_bind_accept_fd(bind.get(), session, fd) != SSH_OK) {
      if (Log)
        Log->Error(
            "ssh accept",
            {{"err", std::string(session != nullptr ? ssh_get_error(bind.get()) : "ssh_new")}});
      // libssh closes the socket only once it holds it.
      if (session == nullptr || ssh_get_fd(session) != fd) ::close(fd);
      if (session != nullptr) ssh_free(session);
      continue;
    }
    auto slot = std::make_unique<Impl::Slot>();
    slot->state.fd = fd;
    Impl::Slot* s = slot.get();
    const auto deadline = Clock::now() + Bounds.auth_deadline;
    try {
      slot->thread = std::thread([this, session, s, deadline] {
        ServeConnection(*this, session, s->state, impl_->stop_fd, deadline);
        s->state.done = true;
      });
    } catch (const std::system_error& e) {
      if (Log) Log->Error("ssh accept", {{"err", std::string(e.what())}});
      ssh_free(session);
      continue;
    }
    impl_->conns.push_back(std::move(slot));
  }

  // The listener closes now; running connections may finish within the drain.
  listener.reset();
  const auto until = Clock::now() + Bounds.drain;
  while (!impl_->conns.empty() && Clock::now() < until) {
    impl_->reap();
    if (!impl_->conns.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!impl_->conns.empty()) {
    ::eventfd_write(impl_->stop_fd, 1);
    for (auto& slot : impl_->conns) {
      std::lock_guard lock(slot->state.mu);
      if (slot->state.fd >= 0) ::shutdown(slot->state.fd, SHUT_RDWR);
    }
  }
  for (auto& slot : impl_->conns) slot->thread.join();
  impl_->conns.clear();
  impl_->stop_fd = -1;
  return {};
}

}  // namespace wendrix::sshd
