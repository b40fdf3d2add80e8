// The listener: the host key and server configuration, the TCP socket, the accept loop with its
// bounds, one task per connection, and the end: the socket closes when the context ends and
// running connections get a short drain before they are cut.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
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

#include "base/exec.h"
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

UserConns::Turn UserConns::Take(std::int64_t user, int limit, int max_waiting, int max_all,
                                std::uint64_t& ticket) {
  std::lock_guard lock(mu_);
  auto it = users_.try_emplace(user).first;
  Count& n = it->second;
  if (n.waiting == 0 && (limit <= 0 || n.held < limit)) {
    ++n.held;
    return Turn::kNow;
  }
  std::optional<Turn> refused;
  if (n.waiting >= std::max(max_waiting, 0)) {
    refused = Turn::kFull;
  } else if (waiting_ >= std::max(max_all, 0) &&
             // Past the bound of all users the one with the most waiting gives way: this user,
             // unless another has more.
             std::none_of(users_.begin(), users_.end(), [&](const auto& u) {
               return u.first != user && u.second.waiting > n.waiting;
             })) {
    refused = Turn::kAllFull;
  }
  if (refused) {
    forgetIdle(it);
    return *refused;
  }
  ++n.waiting;
  ++waiting_;
  ticket = ++next_ticket_;
  return Turn::kWait;
}

void UserConns::Give(std::int64_t user) { lessen(user, &Count::held); }

void UserConns::Admit(std::int64_t user) {
  std::lock_guard lock(mu_);
  Count& n = users_[user];
  --n.waiting;
  --waiting_;
  ++n.held;
}

void UserConns::Leave(std::int64_t user) { lessen(user, &Count::waiting); }

int UserConns::Held(std::int64_t user) {
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  return it == users_.end() ? 0 : it->second.held;
}

std::optional<std::int64_t> UserConns::Over(int max_all) {
  std::lock_guard lock(mu_);
  if (waiting_ <= std::max(max_all, 0)) return std::nullopt;
  auto most = std::max_element(users_.begin(), users_.end(), [](const auto& a, const auto& b) {
    return a.second.waiting < b.second.waiting;
  });
  if (most == users_.end() || most->second.waiting <= 0) return std::nullopt;
  return most->first;
}

void UserConns::lessen(std::int64_t user, int Count::*field) {
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return;
  --(it->second.*field);
  if (field == &Count::waiting) --waiting_;
  forgetIdle(it);
}

void UserConns::forgetIdle(std::map<std::int64_t, Count>::iterator it) {
  if (it->second.held <= 0 && it->second.waiting <= 0) users_.erase(it);
}

int WaitingBound() {
  constexpr std::size_t kFloor = 16, kCap = 4096;
  return static_cast<int>(std::clamp(base::DescriptorLimit() / 8, kFloor, kCap));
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

void ConnState::Step() {
  std::lock_guard lock(mu);
  waited_ = {};
  if (awaiting_) awaiting_ = Clock::now();
}

void ConnState::AwaitClient() {
  std::lock_guard lock(mu);
  if (!awaiting_) awaiting_ = Clock::now();
}

void ConnState::Heard() {
  std::lock_guard lock(mu);
  if (awaiting_) waited_ += Clock::now() - *awaiting_;
  awaiting_.reset();
}

std::chrono::milliseconds ConnState::Behind() {
  std::lock_guard lock(mu);
  Clock::duration d = waited_;
  if (awaiting_) d += Clock::now() - *awaiting_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

namespace {

// Whether the client of a socket has hung up (a waiting client that went away).
bool hungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return fd < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

}  // namespace

struct Server::Impl {
  struct Slot {
    ConnState state;
    std::string key;            // The client's group.
    Clock::time_point started;  // When its handshake started: it left the queue.
    bool dropped = false;       // Cut for a client that spoke; its task is ending.
    std::thread thread;
    // What the task hands back when the connection signed in and must wait for its user's
    // turn; read once the task is joined.
    WaitingConn handed;
    // Signed in and waiting for its user's turn with its task ended: the connection itself,
    // and since when it waits.
    WaitingConn parked;
    Clock::time_point parked_since;
  };
  // An accepted connection waiting for a place; nothing of it was read yet.
  struct Waiting {
    int fd;
    Clock::time_point since;
  };
  int stop_fd = -1;  // Readable once running connections are to be cut.
  UserConns users;   // Outlives the connections, which count themselves there.
  std::list<std::unique_ptr<Slot>> conns;
  // Per client group in arrival order, and the groups in the order they take turns.
  std::map<std::string, std::deque<Waiting>> queue;
  std::deque<std::string> turns;
  std::size_t queued = 0;

  ~Impl() { dropQueue(); }

  // Joins the connections that ended. One that signed in and must wait for its user's turn
  // stays, with its socket only.
  void reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      Slot& s = **it;
      if (!s.state.done) {
        ++it;
        continue;
      }
      if (s.thread.joinable()) s.thread.join();
      s.parked = std::move(s.handed);
      if (s.parked) {
        s.state.done = false;
        s.parked_since = Clock::now();
        ++it;
      } else {
        it = conns.erase(it);
      }
    }
  }
  // The next waiting signed-in connection that may be served now: none while the places are
  // taken; else of the users who hold fewer than their bound, the one who holds the fewest (the
  // earlier waiter on a tie), and of theirs the one that came first.
  Slot* nextTurn(const Limits& b) {
    if (live() >= std::max(b.max_connections, 0)) return nullptr;
    // The first in line of each user, whether its task has ended yet or not.
    std::map<std::int64_t, std::uint64_t> first;
    for (const auto& s : conns) {
      if (!s->state.waiting) continue;
      auto [it, fresh] = first.try_emplace(s->state.user, s->state.ticket);
      if (!fresh) it->second = std::min(it->second, s->state.ticket);
    }
    Slot* best = nullptr;
    int bestHeld = 0;
    for (const auto& s : conns) {
      if (!s->parked || first[s->state.user] != s->state.ticket) continue;
      const int held = users.Held(s->state.user);
      if (b.max_per_user > 0 && held >= b.max_per_user) continue;
      if (!best || held < bestHeld || (held == bestHeld && s->state.ticket < best->state.ticket)) {
        best = s.get();
        bestHeld = held;
      }
    }
    return best;
  }
  // Ends the waiting signed-in connections whose client hung up, and refuses, saying why,
  // those that waited for their turn longer than turn_wait.
  void expireWaiting(const Limits& b) {
    const auto now = Clock::now();
    for (auto it = conns.begin(); it != conns.end();) {
      Slot& s = **it;
      int fd = -1;
      if (s.parked) {
        std::lock_guard lock(s.state.mu);
        fd = s.state.fd;
      }
      if (!s.parked) {
        ++it;
      } else if (hungUp(fd)) {
        s.parked.reset();
        it = conns.erase(it);
      } else if (now - s.parked_since >= b.turn_wait) {
        RefuseWaiting(std::move(s.parked), kTurnTooLate);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Past the bound of waiting connections of all users, the user with the most waiting lets
  // its newest waiting connection go, saying why; one whose task has not handed it over yet
  // is let go on a later round.
  void trimWaiting(const Limits& b) {
    while (auto user = users.Over(b.max_waiting)) {
      auto newest = conns.end();
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        const Slot& s = **it;
        if (s.parked && s.state.user == *user &&
            (newest == conns.end() || s.state.ticket > (*newest)->state.ticket))
          newest = it;
      }
      if (newest == conns.end()) return;
      RefuseWaiting(std::move((*newest)->parked), kTooManyWaitingAll);
      conns.erase(newest);
    }
  }
  // Ends every waiting signed-in connection: the server stops.
  void dropWaiting() {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->parked) {
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Connections holding a place: every running one but those cut and ending, and those
  // waiting for their user's turn.
  int live() const {
    int n = 0;
    for (const auto& s : conns) n += s->dropped || s->state.waiting ? 0 : 1;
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
        if (hungUp(w->fd) || now - w->since >= b.queue_wait) {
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
        Leaving out{pick->fd, key};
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
  // behind on its own progress gives its place up: one of the speaker's own group when the
  // group's share holds it back, any when the listener's places do. Steps toward a session
  // count, not bytes, and a slow server is no client's fault. Furthest behind is first a
  // connection whose client has not finished its version line within stall_wait of its
  // handshake's start (a line trickled in a byte at a time included), oldest first; then the one
  // whose server has waited on its client longest, at least stall_wait, since its last step (the
  // end of its key exchange): IGNORE messages, or sign-in requests that fail, make no step.
  // False when no speaker waits or none may be cut.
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
      Slot* unversioned = nullptr;
      Slot* stalled = nullptr;
      std::chrono::milliseconds longest{0};
      for (auto& s : conns) {
        if (s->dropped || s->state.authenticated || s->state.done) continue;
        if (ownShare && s->key != key) continue;
        if (!s->state.versioned) {
          if (now - s->started >= b.stall_wait &&
              (!unversioned || s->started < unversioned->started))
            unversioned = s.get();
        } else if (auto behind = s->state.Behind(); behind >= b.stall_wait && behind > longest) {
          stalled = s.get();
          longest = behind;
        }
      }
      Slot* behind = unversioned ? unversioned : stalled;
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
    slot->started = Clock::now();
    Impl::Slot* s = slot.get();
    const auto deadline = slot->started + Bounds.auth_deadline;
    try {
      slot->thread = std::thread([this, session, s, deadline] {
        s->handed = ServeConnection(*this, session, s->state, impl_->stop_fd, deadline);
        s->state.MarkDone();
      });
    } catch (const std::system_error& e) {
      if (Log) Log->Error("ssh accept", {{"err", std::string(e.what())}});
      ssh_free(session);
      return;
    }
    impl_->conns.push_back(std::move(slot));
  };
  // Serves a signed-in connection whose user's turn came, on a task of its own again.
  auto resume = [&](Impl::Slot& s) {
    TakeTurn(s.parked);
    s.state.waiting = false;
    try {
      s.thread = std::thread([this, s = &s, conn = std::move(s.parked)]() mutable {
        ResumeConnection(std::move(conn), impl_->stop_fd);
        s->state.MarkDone();
      });
    } catch (const std::system_error& e) {
      if (Log) Log->Error("ssh accept", {{"err", std::string(e.what())}});
      s.state.MarkDone();  // The connection ended with the task that never started.
    }
  };

  bool starved = false;  // Out of descriptors: new connections stay in the backlog a moment.
  while (!ctx.Done()) {
    impl_->reap();
    impl_->expire(Bounds);
    impl_->expireWaiting(Bounds);
    impl_->trimWaiting(Bounds);
    // Handshakes first: a signed-in connection that must wait gives its place back at once.
    do {
      while (auto n = impl_->next(Bounds)) start(*n);
      while (auto* w = impl_->nextTurn(Bounds)) resume(*w);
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

  // The listener closes now, and the connections waiting for their turn end; running
  // connections may finish within the drain.
  listener.reset();
  impl_->dropWaiting();
  const auto until = Clock::now() + Bounds.drain;
  while (!impl_->conns.empty() && Clock::now() < until) {
    impl_->reap();
    impl_->dropWaiting();
    if (!impl_->conns.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!impl_->conns.empty()) {
    ::eventfd_write(impl_->stop_fd, 1);
    for (auto& slot : impl_->conns) {
      std::lock_guard lock(slot->state.mu);
      if (slot->state.fd >= 0) ::shutdown(slot->state.fd, SHUT_RDWR);
    }
  }
  for (auto& slot : impl_->conns)
    if (slot->thread.joinable()) slot->thread.join();
  impl_->conns.clear();
  impl_->stop_fd = -1;
  return {};
}

}  // namespace wendrix::sshd
