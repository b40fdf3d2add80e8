// The listener: the host key and server configuration, the TCP socket, the accept loop with its
// bounds, one task per connection, and the end: the socket closes when the context ends and
// running connections get a short drain before they are cut.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
    // A burst larger than the accept loop takes at once waits in the backlog.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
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

// The client's address; none for a socket of another family.
std::optional<base::IP> peerIP(const sockaddr_storage& ss) {
  base::IP ip;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a->sin_addr, 4);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(ip.bytes.data(), &a->sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  return ip;
}

}  // namespace

bool UserConns::Take(std::int64_t user, int limit) {
  std::lock_guard lock(mu_);
  int& n = held_[user];
  if (limit > 0 && n >= limit) {
    if (n == 0) held_.erase(user);
    return false;
  }
  ++n;
  return true;
}

void UserConns::Give(std::int64_t user) {
  std::lock_guard lock(mu_);
  auto it = held_.find(user);
  if (it != held_.end() && --it->second <= 0) held_.erase(it);
}

void ConnState::MarkAuthenticated() {
  authenticated = true;
  if (wake_fd >= 0) ::eventfd_write(wake_fd, 1);
}

void ConnState::MarkDone() {
  done = true;
  if (wake_fd >= 0) ::eventfd_write(wake_fd, 1);
}

void ConnState::Cut() {
  std::lock_guard lock(mu);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool ConnState::Silent() {
  std::lock_guard lock(mu);
  if (fd < 0) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  // A kernel that cannot tell counts the client as speaking: it is never cut for it.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return false;
  return info.tcpi_bytes_received == 0;
}

std::chrono::milliseconds ConnState::Owed() {
  std::lock_guard lock(mu);
  if (fd < 0) return {};
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
    return {};
  // Both in milliseconds ago.
  if (info.tcpi_last_data_sent >= info.tcpi_last_data_recv) return {};
  return std::chrono::milliseconds(info.tcpi_last_data_sent);
}

struct Server::Impl {
  struct Slot {
    ConnState state;
    std::string key;          // The client's group.
    Clock::time_point since;  // When the connection came.
    bool dropped = false;     // Cut for a client that spoke; its task is ending.
    std::thread thread;
  };
  // An accepted connection waiting for a place; nothing of it was read yet.
  struct Waiting {
    int fd;
    Clock::time_point since;
  };
  int stop_fd = -1;  // Readable once running connections are to be cut.
  std::list<std::unique_ptr<Slot>> conns;
  // Per client group in arrival order, and the groups in the order they take turns.
  std::map<std::string, std::deque<Waiting>> queue;
  std::deque<std::string> turns;
  std::size_t queued = 0;
  UserConns users;

  ~Impl() { dropQueue(); }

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
  // Connections holding a place: every running one but those cut and ending.
  int live() const {
    int n = 0;
    for (const auto& s : conns) n += s->dropped ? 0 : 1;
    return n;
  }
  // Of those, the ones in the handshake, of one group when a key is given.
  int unauthenticated(const std::string* key = nullptr) const {
    int n = 0;
    for (const auto& s : conns)
      if (!s->dropped && !s->state.authenticated && (!key || s->key == *key)) ++n;
    return n;
  }
  bool placesTaken(const Limits& b) const {
    return live() >= std::max(b.max_connections, 0) || unauthenticated() >= b.max_unauthenticated;
  }
  // The handshake places one group may hold now: an equal part for every group that holds or
  // waits for one, within the bound per group.
  int share(const Limits& b) const {
    std::set<std::string> groups;
    for (const auto& s : conns)
      if (!s->dropped && !s->state.authenticated) groups.insert(s->key);
    for (const auto& [key, q] : queue) groups.insert(key);
    const int n = std::max<int>(1, static_cast<int>(groups.size()));
    return std::max(1, std::min(b.max_unauthenticated_per_group, b.max_unauthenticated / n));
  }
  bool shareTaken(const std::string& key, int share) const {
    return unauthenticated(&key) >= share;
  }

  void enqueue(int fd, const std::string& key, const Limits& b) {
    auto& mine = queue[key];
    if (mine.empty()) turns.push_back(key);
    mine.push_back({fd, Clock::now()});
    ++queued;
    if (queued <= static_cast<std::size_t>(std::max(b.max_queued, 0))) return;
    // Full: the group with the most waiting loses its newest.
    auto most = queue.begin();
    for (auto it = queue.begin(); it != queue.end(); ++it)
      if (it->second.size() > most->second.size()) most = it;
    ::close(most->second.back().fd);
    most->second.pop_back();
    --queued;
    if (most->second.empty()) forget(most->first);
  }
  void forget(const std::string& key) {
    queue.erase(key);
    turns.erase(std::remove(turns.begin(), turns.end(), key), turns.end());
  }
  // Closes the waiting connections that waited too long or whose client hung up.
  void expire(const Limits& b) {
    auto now = Clock::now();
    for (auto it = queue.begin(); it != queue.end();) {
      auto& q = it->second;
      for (auto w = q.begin(); w != q.end();) {
        pollfd p{w->fd, POLLRDHUP, 0};
        bool gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
        if (gone || now - w->since >= b.queue_wait) {
          ::close(w->fd);
          w = q.erase(w);
          --queued;
        } else {
          ++w;
        }
      }
      if (q.empty()) {
        std::string key = it->first;
        ++it;
        forget(key);
      } else {
        ++it;
      }
    }
  }
  // The waiting connections whose client has spoken (an SSH client sends its version line at
  // once); one poll over the queue, which max_queued bounds.
  std::set<int> spoken() const {
    std::vector<pollfd> fds;
    for (const auto& [key, q] : queue)
      for (const auto& w : q) fds.push_back({w.fd, POLLIN, 0});
    std::set<int> out;
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0)
      for (const auto& p : fds)
        if (p.revents & POLLIN) out.insert(p.fd);
    return out;
  }
  // A connection that leaves the queue for a place.
  struct Leaving {
    int fd;
    std::string key;
    Clock::time_point since;
  };
  // The next waiting connection that may start now, by turns over the groups: first one whose
  // client has spoken, then any; none while the places are taken or no waiting group is below
  // its share. Within a group the oldest that has spoken goes first, so connections that only
  // hold a socket open never go ahead of clients that talk.
  std::optional<Leaving> next(const Limits& b) {
    if (placesTaken(b)) return std::nullopt;
    const std::set<int> talking = spoken();
    const int groupShare = share(b);
    for (bool onlyTalking : {true, false}) {
      for (auto it = turns.begin(); it != turns.end(); ++it) {
        const std::string key = *it;
        if (shareTaken(key, groupShare)) continue;
        auto& q = queue[key];
        auto pick = std::find_if(q.begin(), q.end(),
                                 [&](const Waiting& w) { return talking.count(w.fd) > 0; });
        if (pick == q.end()) {
          if (onlyTalking) continue;
          pick = q.begin();
        }
        Leaving out{pick->fd, key, pick->since};
        q.erase(pick);
        --queued;
        turns.erase(it);
        if (q.empty()) {
          queue.erase(key);
        } else {
          turns.push_back(key);
        }
        return out;
      }
    }
    return std::nullopt;
  }
  // While a client that has spoken waits for a place, the connection in the handshake furthest
  // behind gives its place up: one of the speaker's own group when the group's share holds it
  // back, any when the listener's places do. Furthest behind is first a connection whose client
  // has sent nothing, oldest first, then the one whose client has kept the server waiting
  // longest (in the key exchange or the sign-in); none before stall_wait. False when no
  // speaker waits or none may be cut.
  bool dropBehind(const Limits& b) {
    const std::set<int> talking = spoken();
    if (talking.empty()) return false;
    const auto now = Clock::now();
    const int groupShare = share(b);
    for (const auto& [key, q] : queue) {
      if (std::none_of(q.begin(), q.end(),
                       [&](const Waiting& w) { return talking.count(w.fd) > 0; }))
        continue;
      const bool ownShare = shareTaken(key, groupShare);
      if (!ownShare && !placesTaken(b)) continue;
      Slot* silent = nullptr;
      Slot* stalled = nullptr;
      std::chrono::milliseconds longest{0};
      for (auto& s : conns) {
        if (s->dropped || s->state.authenticated || s->state.done) continue;
        if (ownShare && s->key != key) continue;
        if (s->state.Silent()) {
          if (now - s->since >= b.stall_wait && (!silent || s->since < silent->since))
            silent = s.get();
        } else if (auto owed = s->state.Owed(); owed >= b.stall_wait && owed > longest) {
          stalled = s.get();
          longest = owed;
        }
      }
      Slot* behind = silent ? silent : stalled;
      if (!behind) continue;
      behind->dropped = true;
      behind->state.Cut();
      return true;
    }
    return false;
  }
  void dropQueue() {
    for (auto& [key, q] : queue)
      for (auto& w : q) ::close(w.fd);
    queue.clear();
    turns.clear();
    queued = 0;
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
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Fail(base::SysError("eventfd", "", errno));
  impl_->stop_fd = stop.get();
  base::CancelFd cancel(ctx);

  // Starts the handshake of a connection that left the queue: its deadline runs from now.
  auto start = [&](const Impl::Leaving& who) {
    const int fd = who.fd;
    ssh_session session = ssh_new();
    if (session == nullptr || ssh_bind_accept_fd(bind.get(), session, fd) != SSH_OK) {
      if (Log)
        Log->Error(
            "ssh accept",
            {{"err", std::string(session != nullptr ? ssh_get_error(bind.get()) : "ssh_new")}});
      // libssh closes the socket only once it holds it.
      if (session == nullptr || ssh_get_fd(session) != fd) ::close(fd);
      if (session != nullptr) ssh_free(session);
      return;
    }
    auto slot = std::make_unique<Impl::Slot>();
    slot->state.fd = fd;
    slot->state.wake_fd = wake.get();
    slot->state.group = who.key;
    slot->state.users = &impl_->users;
    slot->key = who.key;
    slot->since = who.since;
    Impl::Slot* s = slot.get();
    const auto deadline = Clock::now() + Bounds.auth_deadline;
    try {
      slot->thread = std::thread([this, session, s, deadline] {
        ServeConnection(*this, session, s->state, impl_->stop_fd, deadline);
        s->state.MarkDone();
      });
    } catch (const std::system_error& e) {
      if (Log) Log->Error("ssh accept", {{"err", std::string(e.what())}});
      ssh_free(session);
      return;
    }
    impl_->conns.push_back(std::move(slot));
  };

  bool starved = false;  // Out of descriptors: new connections stay in the backlog a moment.
  while (!ctx.Done()) {
    impl_->reap();
    impl_->expire(Bounds);
    do {
      while (auto n = impl_->next(Bounds)) start(*n);
    } while (impl_->dropBehind(Bounds));

    pollfd fds[3] = {{listener.get(), static_cast<short>(starved ? 0 : POLLIN), 0},
                     {cancel.fd(), POLLIN, 0},
                     {wake.get(), POLLIN, 0}};
    // Waiting connections are looked at again at least once a second (their time limit), and
    // more often while some wait: a client may speak, or a connection outlive stall_wait.
    int rc = ::poll(fds, 3, starved ? kAcceptPauseMs : impl_->queued > 0 ? 250 : 1000);
    starved = false;
    if (rc <= 0 || fds[1].revents != 0) continue;
    if (fds[2].revents & POLLIN) {
      eventfd_t v;
      (void)::eventfd_read(wake.get(), &v);
    }
    if (!(fds[0].revents & POLLIN)) continue;
    // Everything the backlog holds is taken into the queue, where client groups take turns.
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) break;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          starved = true;
          break;
        }
        if (Log) Log->Error("ssh accept", {base::ErrAttr(base::SysError("accept", "", e))});
        ::poll(&fds[1], 1, kAcceptPauseMs);
        break;
      }
      // libssh expects a blocking socket, as accept gives it.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      auto ip = peerIP(ss);
      impl_->enqueue(fd, ip ? Bounds.groups.NetworkOf(*ip).String() : "", Bounds);
    }
  }
  impl_->dropQueue();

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
