// The only source that includes Beast. Beast parses requests and serialises responses; the
// transport is a small stream of our own over a non-blocking socket whose reads and writes
// poll() with deadlines, because Beast's synchronous operations on Asio sockets ignore
// time-outs.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/exec.h"
#include "base/strings.h"
#include "http/admission.h"
#include "http/request.h"

namespace wendrix::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kWriteBuffer = 8192;              // Response bytes gathered per send.
constexpr std::int64_t kDrainAfterHandler = 256 << 10;  // Unread body discarded for keep-alive.

// Beast's synchronous stream concepts over a non-blocking socket. Reads wait with poll() until
// an absolute deadline (the header limit) or a silence limit, and, while asked to, until the
// server's stop event; writes wait until the silence limit.
class FdStream {
 public:
  FdStream(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  void SetReadDeadline(Clock::time_point t) { read_deadline_ = t; }
  // Time spent waiting for the peer's bytes since the last reset.
  Clock::duration ReadWaited() const { return read_waited_; }
  void ResetReadWaited() { read_waited_ = Clock::duration::zero(); }
  void SetReadSilence(std::chrono::milliseconds d) { read_silence_ = d; }
  void SetWriteSilence(std::chrono::milliseconds d) { write_silence_ = d; }
  void WatchStop(bool on) { watch_stop_ = on; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    iovec iov[16];
    int n = fill(buffers, iov);
    if (n == 0) return 0;
    for (;;) {
      ssize_t r = ::readv(fd_, iov, n);
      if (r > 0) return static_cast<std::size_t>(r);
      if (r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      auto before = Clock::now();
      bool ready = wait(POLLIN, read_deadline_, read_silence_, watch_stop_, ec);
      read_waited_ += Clock::now() - before;
      if (!ready) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    iovec iov[16];
    int n = fill(buffers, iov);
    if (n == 0) return 0;
    if (!ahead_.empty()) return takeAhead(iov, n, ec);
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    for (;;) {
      ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (!wait(POLLOUT, Clock::time_point::max(), write_silence_, false, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Bytes that went out ahead of the answer (the probe of Conn::InputEnded). The next writes
  // take them as written: they must begin with the same bytes, or they fail.
  void SentAhead(std::string_view bytes) { ahead_.append(bytes); }

  // Writes all of data; false on failure or when the peer stops reading for the silence limit.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      beast::error_code ec;
      std::size_t n = write_some(asio::const_buffer(data.data(), data.size()), ec);
      if (ec) return false;
      data.remove_prefix(n);
    }
    return true;
  }

  // Waits until the socket is readable; false on time-out or stop.
  bool WaitReadable(std::chrono::milliseconds limit) {
    beast::error_code ec;
    return wait(POLLIN, Clock::now() + limit, std::chrono::milliseconds(0), true, ec);
  }

 private:
  template <class Buffers>
  static int fill(const Buffers& buffers, iovec (&iov)[16]) {
    int n = 0;
    auto end = asio::buffer_sequence_end(buffers);
    for (auto it = asio::buffer_sequence_begin(buffers); it != end && n < 16; ++it) {
      auto b = asio::buffer(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[n].iov_len = b.size();
      ++n;
    }
    return n;
  }

  std::size_t takeAhead(const iovec* iov, int n, beast::error_code& ec) {
    std::size_t taken = 0;
    for (int i = 0; i < n && taken < ahead_.size(); ++i) {
      const std::size_t len = std::min(iov[i].iov_len, ahead_.size() - taken);
      if (std::memcmp(iov[i].iov_base, ahead_.data() + taken, len) != 0) {
        ec = beast::error_code(EPROTO, beast::system_category());
        return 0;
      }
      taken += len;
    }
    ahead_.erase(0, taken);
    return taken;
  }

  bool wait(short events, Clock::time_point deadline, std::chrono::milliseconds silence,
            bool watch_stop, beast::error_code& ec) {
    Clock::time_point limit = deadline;
    if (silence.count() > 0) limit = std::min(limit, Clock::now() + silence);
    for (;;) {
      int ms = -1;
      if (limit != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
        if (left <= 0) {
          ec = beast::error::timeout;
          return false;
        }
        ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(p, watch_stop ? 2 : 1, ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        ec = beast::error_code(errno, beast::system_category());
        return false;
      }
      if (r == 0) continue;
      if (watch_stop && (p[1].revents & POLLIN)) {
        ec = asio::error::operation_aborted;
        return false;
      }
      if (p[0].revents) return true;
    }
  }

  int fd_;
  int stop_fd_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::duration read_waited_{};
  std::chrono::milliseconds read_silence_{0};
  std::chrono::milliseconds write_silence_{0};
  bool watch_stop_ = false;
  std::string ahead_;  // Under the connection's write_mu.
};

static_assert(beast::is_sync_read_stream<FdStream>::value);
static_assert(beast::is_sync_write_stream<FdStream>::value);

// Watches the sockets of running requests whose body has been read, and cancels a request's
// context when its connection breaks (a reset, an error). The end of the client's input is no
// such sign by itself: a client may shut its sending side after a complete request and still
// wait for the answer (HTTP/1.0 clients, `nc`), while one that closed altogether is gone. So a
// request still running a moment after its client's input ended is handed to its connection,
// which may probe the client with bytes it must accept (see Conn::InputEnded): a peer that
// closed answers them with a reset, which is a break. Quick answers go out before any probe.
class Monitor {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Monitor(std::chrono::milliseconds probe_after)
      : probe_after_(probe_after), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Monitor() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    poke();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }

  // gone runs once the connection breaks; ended once the client's input has ended for the
  // probe time while the entry is still there (on the watch's thread, which Remove waits for).
  std::uint64_t Add(int fd, std::function<void()> gone, std::function<void()> ended) {
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++next_;
      entries_[id] = Entry{fd, std::move(gone), std::move(ended), false, std::nullopt};
      if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { loop(); });
    }
    poke();
    return id;
  }

  // The poll in progress holds a reference to the socket, which keeps it open after its
  // connection closed it: the loop is woken so that it lets go at once.
  void Remove(std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      entries_.erase(id);
    }
    // An ended callback handed out before the erase has returned once this lock is had.
    { std::lock_guard calls(calls_mu_); }
    poke();
  }

 private:
  struct Entry {
    int fd;
    std::function<void()> gone;
    std::function<void()> ended;
    bool input_ended;  // The client shut its sending side; only a break is watched for now.
    std::optional<Clock::time_point> probe_at;  // When ended is due; none once it ran.
  };

  void poke() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  void loop() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (;;) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      ids.assign(1, 0);
      std::optional<Clock::time_point> next_probe;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (const auto& [id, e] : entries_) {
          // POLLHUP and POLLERR come without being asked; POLLRDHUP stays set once the input
          // ended, so it is asked for only until then.
          fds.push_back(pollfd{e.fd, static_cast<short>(e.input_ended ? 0 : POLLRDHUP), 0});
          ids.push_back(id);
          if (e.probe_at && (!next_probe || *e.probe_at < *next_probe)) next_probe = e.probe_at;
        }
      }
      int timeout = -1;
      if (next_probe) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_probe - Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
      }
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
      }
      const auto now = Clock::now();
      std::vector<std::function<void()>> fire;
      std::vector<std::function<void()>> ended;
      std::unique_lock calls(calls_mu_, std::defer_lock);
      {
        std::lock_guard lock(mu_);
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
          auto it = entries_.find(ids[i]);
          if (it == entries_.end() || it->second.fd != fds[i].fd) continue;
          if (!(fds[i].revents & (POLLHUP | POLLERR))) {
            it->second.input_ended = true;
            if (it->second.ended) it->second.probe_at = now + probe_after_;
            continue;
          }
          fire.push_back(std::move(it->second.gone));
          entries_.erase(it);
        }
        for (auto& [id, e] : entries_) {
          if (!e.probe_at || *e.probe_at > now) continue;
          e.probe_at.reset();
          ended.push_back(e.ended);
        }
        // Taken before the entries may go, so that Remove waits for the calls below.
        if (!ended.empty()) calls.lock();
      }
      for (const auto& f : ended) f();
      if (calls.owns_lock()) calls.unlock();
      for (auto& f : fire) f();
    }
  }

  const std::chrono::milliseconds probe_after_;
  int wake_;
  std::mutex mu_;
  std::mutex calls_mu_;  // Held while ended callbacks run.
  bool stop_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Entry> entries_;
  std::thread thread_;
};

std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "unknown:0";
}

// The peer's address in the form the client groups take (IPv4 as IPv4-mapped IPv6).
std::optional<base::IP> peerIP(const sockaddr_storage& ss) {
  base::IP ip;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a->sin_addr, 4);
    return ip;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(ip.bytes.data(), &a->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

// An answer of the server's own (400, 431, 503), which ends the connection.
std::string rawAnswerText(int code) {
  std::string text = std::to_string(code) + " " + std::string(StatusText(code));
  std::string msg = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  for (const auto& [name, value] : SecurityHeaders()) {
    msg.append(name);
    msg += ": ";
    msg.append(value);
    msg += "\r\n";
  }
  msg += "Connection: close\r\n\r\n" + text;
  return msg;
}

// Cuts a connection whose answer is under way. The cut ends with a reset and never with a FIN:
// a peer without framing (HTTP/1.0, or a proxy that speaks it towards us) takes a FIN for the
// answer's end, so a shutdown, which sends one first, would make a cut answer look whole.
// Dissolving the connection (a connect to AF_UNSPEC) resets it at once and keeps the
// descriptor, which its thread closes later: a write under way or to come fails at once.
// Should the kernel refuse that, the zero linger still makes that close a reset.
void resetConnection(int fd) {
  linger none{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  if (::connect(fd, &unspec, sizeof unspec) != 0) ::shutdown(fd, SHUT_RD);
}

const std::string& dateNow() {
  thread_local std::int64_t sec = -1;
  thread_local std::string text;
  base::Time now = base::Now();
  if (base::Unix(now) != sec) {
    sec = base::Unix(now);
    text = FormatHTTPDate(now);
  }
  return text;
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986: unreserved and sub-delims.
bool hostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// RFC 9110, section 7.2: Host = uri-host [ ":" port ]; an empty value is allowed.
bool validHost(std::string_view h) {
  std::string_view port;
  if (!h.empty() && h.front() == '[') {
    std::size_t close = h.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : h.substr(1, close - 1))
      if (!hostChar(c) && c != ':') return false;
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = h.find(':');
    std::string_view name = h.substr(0, colon);
    if (colon != std::string_view::npos) port = h.substr(colon + 1);
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '%') {
        if (i + 2 >= name.size() || !isHex(name[i + 1]) || !isHex(name[i + 2])) return false;
        i += 2;
      } else if (!hostChar(name[i])) {
        return false;
      }
    }
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// The status that refuses a request whose framing or Host is faulty (RFC 9112, sections 3.2
// and 6.1), or 0. A body length that the parser cannot know for certain would make us read
// the body as the next request (request smuggling), so only "chunked" as the last and only
// coding passes; a known compression before it is refused as not implemented.
int framingFault(const bhttp::request_header<>& msg) {
  int hosts = 0;
  std::string_view host;
  std::string codings;
  bool has_te = false;
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) {
      ++hosts;
      host = std::string_view(f.value().data(), f.value().size());
    } else if (f.name() == bhttp::field::transfer_encoding) {
      if (has_te) codings += ',';
      codings.append(f.value().data(), f.value().size());
      has_te = true;
    }
  }
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return 400;
  if (hosts == 1 && !validHost(host)) return 400;
  if (!has_te) return 0;
  // HTTP/1.0 has no transfer codings: its framing cannot be trusted (RFC 9112, section 6.1).
  if (msg.version() < 11) return 400;
  std::vector<std::string> list;
  for (std::string_view rest = codings;;) {
    std::size_t comma = rest.find(',');
    std::string_view item = base::TrimView(rest.substr(0, comma));
    if (!item.empty()) list.push_back(base::ToLower(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (list.empty() || list.back() != "chunked") return 400;
  bool compressed = false;
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    const std::string& c = list[i];
    if (c == "gzip" || c == "x-gzip" || c == "deflate" || c == "compress" || c == "x-compress") {
      compressed = true;
    } else {
      return 400;  // Unknown, or chunked twice.
    }
  }
  return compressed ? 501 : 0;
}

// What a served connection's thread tells the rest of the server without its lock: whether the
// connection waits for its client's next request, and since when. A connection given up for a
// waiting one is marked so before it is cut, and reads no further request.
struct Slot {
  enum : int { kBusy, kIdle, kLeaving };
  explicit Slot(int socket) : fd(socket) {}
  const int fd;
  std::atomic<int> state{kBusy};
  std::atomic<Clock::rep> idle_since{0};
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  Handler handler;
  int listen_fd = -1;
  int stop_fd = -1;
  std::string addr;
  int port = 0;

  std::pair<base::Context, base::CancelFunc> soft = base::WithCancel(base::Context::Background());
  std::pair<base::Context, base::CancelFunc> hard = base::WithCancel(base::Context::Background());

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::atomic<bool> stopping_flag{false};  // stopping, readable without the lock.
  bool serving = false;
  bool shut_down = false;
  std::uint64_t next_conn = 0;
  std::map<std::uint64_t, int> conns;  // Connections holding a place: id to socket.
  // Who holds the places and who waits; guarded by mu. Connection ids start at 1, so that the
  // accept loop's own keys below never stand for a connection.
  std::optional<Admission> admission;
  static constexpr std::uint64_t kListenKey = 0;
  static constexpr std::uint64_t kStopKey = ~std::uint64_t{0};
  struct Waiter {
    int fd = -1;
    std::string remote;
  };
  std::map<std::uint64_t, Waiter> waiting;  // Accepted, waiting for a place; guarded by mu.
  // The connections in conns as their threads see them; the map guarded by mu.
  std::map<std::uint64_t, std::unique_ptr<Slot>> slots;
  // Whether a connection that becomes idle may be given up at once for a waiting one, so its
  // thread takes the lock to say so (Admission::WantsFreshIdle, as of the last look).
  std::atomic<bool> want_fresh{false};
  class Served;
  int epoll_fd = -1;  // The accept loop's: the listener, the stop event and the waiting sockets.
  // The idle connection given up for a descriptor, until it has closed; guarded by mu.
  std::optional<std::uint64_t> fd_victim;

  // A connection's thread that is done waits a while (opts.idle_thread_time) for the next
  // connection: on a busy machine a new thread can take milliseconds to get its first turn, a
  // waiting one is woken in microseconds.
  static constexpr std::size_t kMaxParked = 16;
  struct Handoff {
    std::uint64_t id = 0;
    int fd = -1;
    std::string remote;
    Clock::time_point accepted;
  };
  std::deque<Handoff> handoffs;  // Accepted connections for waiting threads; guarded by mu.
  std::size_t parked = 0;        // Threads waiting for a connection; guarded by mu.
  std::condition_variable park_cv;
  // Connection threads are joined, never left to end on their own: a thread still ending
  // when the program exits would not yet have freed its thread-local state. A thread that is
  // done joins the one done before it and waits in `done_worker` for the next, or for
  // shutdown, to join it.
  std::uint64_t next_worker = 0;
  std::map<std::uint64_t, std::thread> workers;  // Running connection threads; guarded by mu.
  std::thread done_worker;                       // Guarded by mu.
  std::thread serve_thread;
  std::mutex join_mu;  // Guards joining serve_thread.
  // A request still running this long after its client's input ended has its client probed.
  Monitor monitor{std::chrono::milliseconds(1000)};

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    for (const auto& [id, w] : waiting) ::close(w.fd);
    // Only after a shutdown that gave up waiting, or when the last owner is a connection
    // thread itself, can a thread be left here.
    for (auto& [serial, t] : workers) {
      if (t.joinable()) t.detach();
    }
    if (done_worker.joinable()) done_worker.detach();
  }

  bool isStopping() const { return stopping_flag.load(); }

  void logError(std::string_view msg, std::initializer_list<base::Attr> attrs) {
    if (opts.log) opts.log->Error(msg, attrs);
  }

  Status serve();
  // The accept loop's steps: takes what the backlog holds, admits one connection, looks at a
  // waiting connection that stirred, closes those that waited too long and finds places for
  // those whose idle connections to take have become long idle.
  Status acceptSome(int& backoff_ms, bool& starved);
  void admit(int fd, const sockaddr_storage& peer);
  void waiterStirred(std::uint64_t id);
  void lookAtWaiters();
  // Under mu: serves a connection that has its place, on a waiting thread or a new one.
  void startServing(std::uint64_t id, int fd, std::string remote, Clock::time_point since);
  // Under mu: a waiting connection leaves the queue for its place; its socket.
  Waiter takeWaiter(std::uint64_t id);
  // Under mu: closes a waiting connection, answering 503 first when asked.
  void closeWaiter(std::uint64_t id, bool answer);
  // Under mu: cuts the idle connections that give way to waiting ones.
  void giveWay();
  // Under mu: a connection takes its place.
  void seat(std::uint64_t id, int fd);
  // A served connection waits for its next request, or its next request begins (false: it
  // gave its place up meanwhile and ends).
  void connIdle(Slot& slot);
  bool connBusy(Slot& slot);
  void runConn(std::uint64_t id, int fd, std::string remote, Clock::time_point accepted);
  void workerDone(std::uint64_t serial);
  // Returns the number of connections the drain time ran out on (0: every one ended first).
  std::size_t shutdown(std::chrono::milliseconds drain);
  std::size_t cut = 0;  // Under mu: what the first shutdown returned.
};

namespace {

class ConnWriter;

// One connection: reads requests one after the other and runs the handler for each.
class Conn {
 public:
  Conn(Server::Impl& srv, Slot& slot, std::string remote)
      : srv_(srv),
        slot_(slot),
        fd_(slot.fd),
        remote_(std::move(remote)),
        stream_(slot.fd, srv.stop_fd) {
    stream_.SetWriteSilence(srv.opts.io_timeout);
  }

  void Run(Clock::time_point accepted);

  // Body reading, from the handler (or a thread of its own).
  Result<std::size_t> ReadBody(char* buf, std::size_t n);
  // Makes the request's context (on the handler's first use of it).
  base::Context MakeContext();
  // The client is gone: cancel the request's context.
  void ClientGone();
  // The client's input ended while the request runs (from the hang-up watch's thread).
  void InputEnded();
  // Cuts the connection from any thread: writes fail at once and the close resets it.
  void Abort();

  bool BodyDone() const { return body_done_.load(); }
  // Whether the rest of the body is small enough to discard after the handler.
  bool BodyDrainable() const {
    if (body_done_.load()) return true;
    if (expect_pending_.load() || body_length_ < 0) return false;
    return body_length_ - body_read_.load() <= kDrainAfterHandler;
  }

  FdStream& stream() { return stream_; }
  std::mutex& write_mu() { return write_mu_; }
  // Called before the response's first bytes go out: no interim "100 Continue" after that.
  void ResponseStarted() { response_started_ = true; }
  bool ExpectPending() const { return expect_pending_.load(); }
  int version() const { return version_; }
  bool RequestKeepAlive() const { return request_keep_alive_; }
  Server::Impl& srv() { return srv_; }

 private:
  bool serveOne();
  void lingeringClose();
  void rawAnswer(int code);
  void registerWatch();
  Clock::time_point bodyDeadline() const;

  Server::Impl& srv_;
  Slot& slot_;
  int fd_;
  std::string remote_;
  FdStream stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  int version_ = 11;
  bool request_keep_alive_ = false;
  std::atomic<bool> body_done_{true};
  std::int64_t body_length_ = 0;  // -1: chunked.
  std::atomic<std::int64_t> body_read_{0};
  std::atomic<bool> expect_pending_{false};
  std::atomic<bool> sent_body_{false};  // The request under way came with a body.
  bool body_failed_ = false;
  std::mutex write_mu_;  // One writer on the socket at a time (the interim answer or the response).
  std::atomic<bool> response_started_{false};
  bool probed_ = false;  // Under write_mu_: the request under way had its probe.

  // The request context and the watch for a hang-up.
  std::mutex ctx_mu_;
  std::optional<base::CancelFunc> cancel_;
  bool gone_ = false;
  std::optional<std::uint64_t> watch_;
};

class BodySource : public Reader {
 public:
  explicit BodySource(Conn& c) : c_(c) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return c_.ReadBody(buf, n); }

 private:
  Conn& c_;
};

// The response of one request.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& c, bool head) : c_(c), head_(head) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 200 || status > 999) {
      // Informational answers are not offered to handlers; treat a bad code as a bug.
      c_.srv().logError("http: handler wrote an invalid status", {{"status", status}});
      status = 500;
    }
    status_ = status;
    sent_ = headers_;
    std::string cl = sent_.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0 &&
          cl.find_first_not_of("0123456789") == std::string::npos) {
        declared_ = v;
      }
    }
  }

  Status Write(std::string_view data) override {
    if (err_) return Fail(*err_);
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed(status_)) return Fail(ErrBodyNotAllowed);
    if (head_) {
      discarded_ += static_cast<std::int64_t>(data.size());
      return {};
    }
    if (declared_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_) {
      return Fail(Error("http: wrote more than the declared Content-Length"));
    }
    written_ += static_cast<std::int64_t>(data.size());
    if (pending_.size() + data.size() <= kWriteBuffer) {
      pending_.append(data);
      return {};
    }
    if (!committed_) commit(false);
    TRY(send(pending_, true));
    pending_.clear();
    if (data.size() >= kWriteBuffer) return send(data, true);
    pending_.append(data);
    return {};
  }

  Status Flush() override {
    if (err_) return Fail(*err_);
    if (status_ == 0) WriteHeader(200);
    if (!committed_) commit(false);
    if (mode_ == Mode::kNoBody) {
      return sendHeaderOnly();
    }
    TRY(send(pending_, true));
    pending_.clear();
    return {};
  }

  bool HeadersSent() const override { return status_ != 0; }
  int StatusCode() const override { return status_; }
  void Abort() override { c_.Abort(); }

  // After the handler: sends what is left and ends the body. Returns whether the connection
  // can carry another request.
  bool Finish(bool handler_failed) {
    if (handler_failed && !committed_) {
      headers_ = Headers();
      status_ = 0;
      declared_ = -1;
      pending_.clear();
      written_ = 0;
      force_close_ = true;
      for (const auto& [name, value] : SecurityHeaders()) headers_.Set(name, value);
      WriteError(*this, "Internal Server Error", 500);
    } else if (handler_failed) {
      return false;
    }
    if (err_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) commit(true);
    if (mode_ == Mode::kNoBody) {
      if (!sendHeaderOnly()) return false;
    } else if (!send(pending_, false)) {
      return false;
    }
    if (mode_ == Mode::kLength && written_ < declared_) {
      // The handler stopped short of the length it declared: the answer was cut.
      c_.Abort();
      return false;
    }
    return keep_alive_;
  }

 private:
  enum class Mode { kNoBody, kLength, kChunked, kClose };

  void commit(bool final) {
    committed_ = true;
    res_.version(c_.version());
    res_.result(static_cast<unsigned>(status_));
    std::string_view reason = StatusText(status_);
    std::string fallback = "status code " + std::to_string(status_);
    res_.reason(reason.empty() ? std::string_view(fallback) : reason);
    bool close_asked = false;
    bool has_date = false;
    for (const auto& [name, value] : sent_.Entries()) {
      if (!IsToken(name)) continue;
      if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding")) {
        continue;
      }
      if (base::EqualFold(name, "Connection")) {
        if (base::Contains(base::ToLower(value), "close")) close_asked = true;
        continue;
      }
      if (base::EqualFold(name, "Date")) has_date = true;
      res_.insert(name, value);
    }
    if (!has_date) res_.set(bhttp::field::date, dateNow());

    bool keep = c_.RequestKeepAlive() && !close_asked && !force_close_ && !c_.srv().isStopping();
    // A body the handler left unread must be discarded before the next request; when that is
    // too much (or the client still waits for "100 Continue"), the connection ends instead.
    if (!c_.BodyDrainable()) keep = false;

    if (!bodyAllowed(status_)) {
      mode_ = Mode::kNoBody;
      if (status_ == 304 && declared_ >= 0) {
        res_.set(bhttp::field::content_length, std::to_string(declared_));
      }
    } else if (head_) {
      mode_ = Mode::kNoBody;
      if (declared_ >= 0) {
        res_.set(bhttp::field::content_length, std::to_string(declared_));
      } else if (final && discarded_ > 0 && discarded_ <= static_cast<std::int64_t>(kWriteBuffer)) {
        res_.set(bhttp::field::content_length, std::to_string(discarded_));
      }
    } else if (declared_ >= 0) {
      mode_ = Mode::kLength;
      res_.content_length(static_cast<std::uint64_t>(declared_));
    } else if (final) {
      mode_ = Mode::kLength;
      declared_ = static_cast<std::int64_t>(pending_.size());
      res_.content_length(pending_.size());
    } else if (c_.version() >= 11) {
      mode_ = Mode::kChunked;
      res_.chunked(true);
    } else {
      mode_ = Mode::kClose;
      keep = false;
    }
    res_.keep_alive(keep);
    keep_alive_ = keep;
    sr_.emplace(res_);
  }

  Status fail(const beast::error_code& ec) {
    err_ = Error("http: writing the response: " + ec.message());
    c_.ClientGone();
    return Fail(*err_);
  }

  Status send(std::string_view data, bool more) {
    c_.ResponseStarted();
    std::lock_guard lock(c_.write_mu());
    res_.body().data = data.empty() ? nullptr : const_cast<char*>(data.data());
    res_.body().size = data.size();
    res_.body().more = more;
    beast::error_code ec;
    bhttp::write(c_.stream(), *sr_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return fail(ec);
    return {};
  }

  Status sendHeaderOnly() {
    if (header_only_sent_) return {};
    header_only_sent_ = true;
    c_.ResponseStarted();
    std::lock_guard lock(c_.write_mu());
    res_.body().data = nullptr;
    res_.body().size = 0;
    res_.body().more = false;
    beast::error_code ec;
    bhttp::write_header(c_.stream(), *sr_, ec);
    if (ec) return fail(ec);
    return {};
  }

  Conn& c_;
  bool head_;
  Headers headers_;
  Headers sent_;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::int64_t discarded_ = 0;
  std::string pending_;
  bool committed_ = false;
  bool header_only_sent_ = false;
  bool keep_alive_ = false;
  bool force_close_ = false;
  Mode mode_ = Mode::kNoBody;
  std::optional<wendrix::Error> err_;
  bhttp::response<bhttp::buffer_body> res_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> sr_;
};

void Conn::Run(Clock::time_point accepted) {
  bool first = true;
  for (;;) {
    stream_.WatchStop(true);
    stream_.SetReadSilence(std::chrono::milliseconds(0));
    if (first) {
      stream_.SetReadDeadline(accepted + srv_.opts.header_timeout);
    } else {
      if (buf_.size() == 0) {
        // Idle: a waiting connection may take this one's place meanwhile.
        srv_.connIdle(slot_);
        bool came = stream_.WaitReadable(srv_.opts.idle_timeout);
        bool kept = srv_.connBusy(slot_);
        if (!came || !kept) return;
      }
      stream_.SetReadDeadline(Clock::now() + srv_.opts.header_timeout);
    }
    first = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.max_header_bytes));
    parser_->body_limit(boost::none);
    beast::error_code ec;
    bhttp::read_header(stream_, buf_, *parser_, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        rawAnswer(431);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        rawAnswer(400);
      }
      return;
    }
    if (int fault = framingFault(parser_->get().base()); fault != 0) {
      rawAnswer(fault);
      return;
    }
    if (!serveOne()) {
      // Unread request bytes would turn the close into a reset that can destroy the answer.
      if (!body_done_) lingeringClose();
      return;
    }
  }
}

void Conn::rawAnswer(int code) {
  stream_.WriteAll(rawAnswerText(code));
  lingeringClose();
}

// Ends the connection without destroying an answer still in flight: a close with unread data
// makes the kernel send a reset, which can discard the response at the client.
void Conn::lingeringClose() {
  ::shutdown(fd_, SHUT_WR);
  auto end = Clock::now() + std::chrono::seconds(1);
  char scratch[16384];
  std::int64_t total = 0;
  while (Clock::now() < end && total < (16 << 20)) {
    pollfd p{fd_, POLLIN, 0};
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 0))) <= 0) return;
    ssize_t n = ::read(fd_, scratch, sizeof scratch);
    if (n <= 0) return;
    total += n;
  }
}

bool Conn::serveOne() {
  auto& msg = parser_->get();
  version_ = static_cast<int>(msg.version());  // 10 or 11: the parser refuses others.
  auto target = ParseTarget(std::string_view(msg.target().data(), msg.target().size()));
  if (!target) {
    rawAnswer(400);
    return false;
  }
  request_keep_alive_ = msg.keep_alive();

  Request::Init init;
  init.method = std::string(msg.method_string());
  init.target = std::string(msg.target());
  init.proto_major = version_ / 10;
  init.proto_minor = version_ % 10;
  for (const auto& f : msg) init.headers.Add(f.name_string(), f.value());
  init.remote_addr = remote_;
  if (parser_->chunked()) {
    init.content_length = -1;
  } else {
    auto cl = parser_->content_length();
    init.content_length = cl ? static_cast<std::int64_t>(*cl) : 0;
  }
  bool has_body = init.content_length != 0;
  stream_.ResetReadWaited();
  body_done_ = !has_body;
  body_length_ = init.content_length;
  body_read_ = 0;
  body_failed_ = false;
  sent_body_ = has_body;
  expect_pending_ = has_body && version_ >= 11 &&
                    base::EqualFold(base::TrimView(init.headers.Get("Expect")), "100-continue");
  response_started_ = false;
  {
    std::lock_guard lock(write_mu_);
    probed_ = false;
  }
  if (has_body) init.body = std::make_unique<BodySource>(*this);
  init.body_limit = srv_.opts.body_limit;
  init.make_context = [this] { return MakeContext(); };
  init.stopping = srv_.soft.first;
  {
    std::lock_guard lock(ctx_mu_);
    cancel_.reset();
    gone_ = false;
    watch_.reset();
  }

  Request req(std::move(init));
  ConnWriter w(*this, req.Method() == "HEAD");
  bool failed = false;
  try {
    srv_.handler(w, req);
  } catch (const std::exception& e) {
    failed = true;
    srv_.logError("http: handler failed",
                  {{"method", req.Method()}, {"path", req.Path()}, {"err", std::string(e.what())}});
  } catch (...) {
    failed = true;
    srv_.logError("http: handler failed", {{"method", req.Method()}, {"path", req.Path()}});
  }
  bool keep = w.Finish(failed);
  {
    std::lock_guard lock(ctx_mu_);
    if (watch_) srv_.monitor.Remove(*watch_);
    watch_.reset();
    // The request is over; its context ends with it.
    if (cancel_) (*cancel_)();
    cancel_.reset();
  }
  if (!keep || body_failed_) return false;
  if (!body_done_) {
    // Discard what the handler left of a small body, so the connection can go on.
    expect_pending_ = false;
    char scratch[16384];
    std::int64_t total = 0;
    while (!body_done_ && total <= kDrainAfterHandler) {
      auto n = ReadBody(scratch, sizeof scratch);
      if (!n) return false;
      total += static_cast<std::int64_t>(*n);
    }
    if (!body_done_) return false;
  }
  return true;
}

Result<std::size_t> Conn::ReadBody(char* out, std::size_t n) {
  if (body_done_ || n == 0) return 0;
  if (body_failed_) return Fail(Error("http: request body already failed"));
  if (expect_pending_) {
    // A response already on its way makes the interim answer moot; never wait behind it.
    std::unique_lock lock(write_mu_, std::defer_lock);
    if (!response_started_ && lock.try_lock() && !response_started_) {
      if (!stream_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
        body_failed_ = true;
        ClientGone();
        return Fail(Error("http: writing 100 Continue failed"));
      }
    }
    expect_pending_ = false;
  }
  stream_.WatchStop(false);
  stream_.SetReadSilence(srv_.opts.io_timeout);
  auto& p = *parser_;
  for (;;) {
    if (p.is_done()) {
      body_done_ = true;
      registerWatch();
      return 0;
    }
    stream_.SetReadDeadline(bodyDeadline());
    p.get().body().data = out;
    p.get().body().size = n;
    beast::error_code ec;
    bhttp::read_some(stream_, buf_, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = n - p.get().body().size;
    body_read_ += static_cast<std::int64_t>(got);
    if (ec) {
      body_failed_ = true;
      if (ec == beast::error::timeout) {
        return Fail(Error("http: the request body came too slowly"));
      }
      ClientGone();
      return Fail(Error("http: reading the request body: " + ec.message()));
    }
    if (got > 0) {
      if (p.is_done()) {
        body_done_ = true;
        registerWatch();
      }
      return got;
    }
  }
}

// The last moment the body may keep us waiting: its grace, plus a second for every
// body_min_rate bytes it has brought, less what we have waited for it so far.
Clock::time_point Conn::bodyDeadline() const {
  const auto& o = srv_.opts;
  if (o.body_min_rate <= 0) return Clock::time_point::max();
  auto earned = std::chrono::milliseconds(body_read_.load() * 1000 / o.body_min_rate);
  auto left = o.body_grace + earned - stream_.ReadWaited();
  return Clock::now() + std::max<Clock::duration>(left, Clock::duration::zero());
}

base::Context Conn::MakeContext() {
  auto [ctx, cancel] = base::WithCancel(srv_.hard.first);
  std::lock_guard lock(ctx_mu_);
  cancel_ = cancel;
  if (gone_) {
    cancel();
  } else if (body_done_ && !watch_) {
    std::function<void()> f = cancel;
    watch_ = srv_.monitor.Add(fd_, std::move(f), [this] { InputEnded(); });
  }
  return ctx;
}

void Conn::registerWatch() {
  std::lock_guard lock(ctx_mu_);
  if (cancel_ && !gone_ && !watch_) {
    std::function<void()> f = *cancel_;
    watch_ = srv_.monitor.Add(fd_, std::move(f), [this] { InputEnded(); });
  }
}

// The client's input ended while its request runs: it shut only its sending side and waits for
// the answer, or it closed the connection and is gone (as a proxy does when its visitor left).
// Only bytes sent to it tell them apart: a peer that closed answers them with a reset, which the
// watch takes for a break. Before the answer begins, an HTTP/1.1 client that sent no body gets
// an interim "100 Continue", which it must accept before any answer (RFC 9110, section 15.2).
// HTTP/1.0 clients may not be sent one, and a client that sent a body (nc and scripts around
// it end a request so) reads the first status line it gets: those get the first bytes of the
// answer itself, "HTTP/1.x ", which every answer on this connection begins with; the answer
// then goes out without them (FdStream::SentAhead).
void Conn::InputEnded() {
  std::unique_lock lock(write_mu_, std::try_to_lock);
  if (!lock.owns_lock() || response_started_ || expect_pending_ || probed_) return;
  probed_ = true;
  if (version_ < 11 || sent_body_) {
    const std::string_view ahead = version_ < 11 ? "HTTP/1.0 " : "HTTP/1.1 ";
    ssize_t n = ::send(fd_, ahead.data(), ahead.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) stream_.SentAhead(ahead.substr(0, static_cast<std::size_t>(n)));
    return;
  }
  // Only into an empty send queue (the answer before may still be on its way), where the few
  // bytes go whole at once: a part of them would spoil the answer.
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued != 0) return;
  static constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
  [[maybe_unused]] ssize_t n =
      ::send(fd_, kProbe.data(), kProbe.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Conn::ClientGone() {
  std::lock_guard lock(ctx_mu_);
  gone_ = true;
  if (cancel_) (*cancel_)();
}

void Conn::Abort() { resetConnection(fd_); }

}  // namespace

// The served connections for the bookkeeping, under mu.
class Server::Impl::Served : public Admission::Connections {
 public:
  explicit Served(Impl& srv) : srv_(srv) {}
  std::optional<Clock::time_point> IdleSince(Admission::Id id) const override {
    const Slot& s = *srv_.slots.at(id);
    if (s.state.load() != Slot::kIdle) return std::nullopt;
    return Clock::time_point(Clock::duration(s.idle_since.load()));
  }
  bool Take(Admission::Id id) override {
    Slot& s = *srv_.slots.at(id);
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return false;  // Its next request has come.
    int idle = Slot::kIdle;
    return s.state.compare_exchange_strong(idle, Slot::kLeaving);
  }

 private:
  Impl& srv_;
};

Status Server::Impl::serve() {
  {
    std::lock_guard lock(mu);
    if (stopping) return {};
    serving = true;
  }
  Status result;
  int backoff_ms = 5;
  bool starved = false;  // Out of descriptors or memory; logged once until an accept works.
  epoll_event events[64];
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      if (auto next = admission->NextDeadline()) {
        // Not below a few milliseconds: a deadline passed with nothing done (the idle
        // connection due to give way has its next request coming) is looked at again soon,
        // not in a busy loop.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 10, 1 << 30));
      }
    }
    int n = ::epoll_wait(epoll_fd, events, std::size(events), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Fail(Error(std::string("http: epoll_wait: ") + std::strerror(errno)));
      break;
    }
    bool stop = false, incoming = false;
    for (int i = 0; i < n; ++i) {
      std::uint64_t key = events[i].data.u64;
      if (key == kStopKey) {
        stop = true;
      } else if (key == kListenKey) {
        incoming = true;
      } else {
        waiterStirred(key);
      }
    }
    if (stop) break;
    lookAtWaiters();
    if (incoming) {
      result = acceptSome(backoff_ms, starved);
      if (!result) break;
    }
  }
  std::lock_guard lock(mu);
  serving = false;
  cv.notify_all();
  return result;
}

Status Server::Impl::acceptSome(int& backoff_ms, bool& starved) {
  // A bounded round, so that waiting connections that stirred and the stop are seen between.
  for (int round = 0; round < 64; ++round) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return {};
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // The connection stays in the backlog. The longest idle connection gives its
        // descriptor up for it; without one, try again once something was given back.
        if (!starved) logError("http: accept", {{"err", std::string(std::strerror(e))}});
        starved = true;
        bool freeing = false;
        {
          std::lock_guard lock(mu);
          if (!fd_victim) {
            Served served(*this);
            fd_victim = admission->GiveWayForDescriptors(served);
            if (fd_victim) ::shutdown(slots.at(*fd_victim)->fd, SHUT_RDWR);
          }
          freeing = fd_victim.has_value();
        }
        pollfd p{stop_fd, POLLIN, 0};
        ::poll(&p, 1, freeing ? 5 : backoff_ms);
        if (!freeing) backoff_ms = std::min(backoff_ms * 2, 1000);
        return {};
      }
      return Fail(Error(std::string("http: accept: ") + std::strerror(e)));
    }
    starved = false;
    backoff_ms = 5;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    admit(fd, ss);
  }
  return {};
}

void Server::Impl::admit(int fd, const sockaddr_storage& peer) {
  // The peer's address is all a connection says about its client before its first request,
  // and a forwarded address belongs to one request only: a proxy carries the requests of many
  // clients over one connection in turn. So places are shared by peer; a peer that is a
  // trusted proxy is bounded by nothing but the places, and its idle connections give way.
  std::string client = "unknown";
  bool shared = false;
  if (auto ip = peerIP(peer)) {
    shared = std::any_of(opts.shared_peers.begin(), opts.shared_peers.end(),
                         [&](const base::IPNet& net) { return net.Contains(*ip); });
    client = shared ? ip->String() : opts.client_groups.NetworkOf(*ip).String();
  }
  std::string remote = formatAddr(peer);
  auto now = Clock::now();
  std::lock_guard lock(mu);
  std::uint64_t id = ++next_conn;
  auto arrival = admission->Arrive(id, client, shared, now);
  if (arrival.serve) {
    seat(id, fd);
    startServing(id, fd, std::move(remote), now);
  } else {
    waiting[id] = Waiter{fd, std::move(remote)};
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    // Without a watch its client's first bytes cannot be seen: it counts as having spoken.
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) admission->Ready(id);
  }
  if (arrival.pushed_out) closeWaiter(*arrival.pushed_out, true);
  giveWay();
}

void Server::Impl::waiterStirred(std::uint64_t id) {
  std::lock_guard lock(mu);
  auto it = waiting.find(id);
  if (it == waiting.end()) return;  // Served or closed since.
  char c;
  ssize_t n = ::recv(it->second.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    admission->Ready(id);
    giveWay();
  } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, it->second.fd, &ev) != 0) admission->Ready(id);
  } else {
    closeWaiter(id, false);  // Its client went away before its turn.
  }
}

void Server::Impl::lookAtWaiters() {
  std::lock_guard lock(mu);
  for (std::uint64_t id : admission->Expired(Clock::now())) closeWaiter(id, true);
  giveWay();
}

void Server::Impl::startServing(std::uint64_t id, int fd, std::string remote,
                                Clock::time_point since) {
  for (;;) {
    // A waiting thread that has no connection promised yet takes this one.
    if (parked > handoffs.size()) {
      handoffs.push_back({id, fd, std::move(remote), since});
      park_cv.notify_one();
      return;
    }
    auto self = shared_from_this();
    try {
      // Made under the lock, so the thread is listed before it can report itself done.
      std::uint64_t serial = ++next_worker;
      workers.emplace(
          serial, std::thread([self, id, fd, remote = std::move(remote), since, serial]() mutable {
            self->runConn(id, fd, std::move(remote), since);
            self->workerDone(serial);
          }));
      return;
    } catch (const std::system_error& e) {
      logError("http: no thread for a connection", {{"err", std::string(e.what())}});
      conns.erase(id);
      slots.erase(id);
      ::close(fd);
      cv.notify_all();
      auto next = admission->End(id);
      if (!next) return;
      Waiter w = takeWaiter(*next);
      id = *next;
      fd = w.fd;
      remote = std::move(w.remote);
      since = Clock::now();
    }
  }
}

Server::Impl::Waiter Server::Impl::takeWaiter(std::uint64_t id) {
  auto node = waiting.extract(id);
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, node.mapped().fd, nullptr);
  seat(id, node.mapped().fd);
  return std::move(node.mapped());
}

void Server::Impl::closeWaiter(std::uint64_t id, bool answer) {
  admission->Forget(id);
  auto it = waiting.find(id);
  if (it == waiting.end()) return;
  int fd = it->second.fd;
  waiting.erase(it);
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  if (answer) {
    // Without waiting: what the socket takes now. Then what the client sent is read away, so
    // that the close sends no reset that could destroy the answer at the client.
    std::string msg = rawAnswerText(503);
    [[maybe_unused]] ssize_t sent = ::send(fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char scratch[16384];
    for (int i = 0; i < 4 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  ::close(fd);
}

void Server::Impl::giveWay() {
  // Said before looking, so that a thread whose connection becomes idle meanwhile either is
  // seen idle here or sees that it must say so.
  want_fresh.store(admission->WantsFreshIdle());
  Served served(*this);
  // Its thread wakes to the end of the input, finds it gave its place up, and closes.
  for (std::uint64_t id : admission->GiveWay(Clock::now(), served)) {
    ::shutdown(slots.at(id)->fd, SHUT_RDWR);
  }
  want_fresh.store(admission->WantsFreshIdle());
}

void Server::Impl::seat(std::uint64_t id, int fd) {
  conns[id] = fd;
  slots[id] = std::make_unique<Slot>(fd);
}

void Server::Impl::connIdle(Slot& slot) {
  slot.idle_since.store(Clock::now().time_since_epoch().count());
  slot.state.store(Slot::kIdle);
  if (want_fresh.load()) {
    std::lock_guard lock(mu);
    giveWay();
  }
}

bool Server::Impl::connBusy(Slot& slot) {
  int idle = Slot::kIdle;
  slot.state.compare_exchange_strong(idle, Slot::kBusy);
  return idle != Slot::kLeaving;
}

void Server::Impl::runConn(std::uint64_t id, int fd, std::string remote,
                           Clock::time_point accepted) {
  for (;;) {
    Slot* slot;
    {
      std::lock_guard lock(mu);
      slot = slots.at(id).get();
    }
    {
      Conn c(*this, *slot, std::move(remote));
      c.Run(accepted);
    }
    std::unique_lock lock(mu);
    conns.erase(id);
    slots.erase(id);
    ::close(fd);
    if (fd_victim == id) fd_victim.reset();
    auto next = admission->End(id);
    std::optional<Waiter> w;
    if (next) w = takeWaiter(*next);
    giveWay();
    cv.notify_all();
    if (next) {
      // The place goes to a waiting connection, served on this thread.
      id = *next;
      fd = w->fd;
      remote = std::move(w->remote);
      accepted = Clock::now();
      continue;
    }
    if (stopping || parked >= kMaxParked) return;
    ++parked;
    park_cv.wait_for(lock, opts.idle_thread_time, [&] { return stopping || !handoffs.empty(); });
    --parked;
    // A connection handed over is served even while stopping, so none is left unserved.
    if (handoffs.empty()) return;
    Handoff next_one = std::move(handoffs.front());
    handoffs.pop_front();
    id = next_one.id;
    fd = next_one.fd;
    remote = std::move(next_one.remote);
    accepted = next_one.accepted;
  }
}

void Server::Impl::workerDone(std::uint64_t serial) {
  std::thread before;
  {
    std::lock_guard lock(mu);
    auto self = workers.extract(serial);
    before = std::exchange(done_worker, std::move(self.mapped()));
    cv.notify_all();
  }
  if (before.joinable()) before.join();
}

std::size_t Server::Impl::shutdown(std::chrono::milliseconds drain) {
  std::unique_lock lock(mu);
  if (stopping) {
    cv.wait(lock, [&] { return shut_down; });
    return cut;
  }
  stopping = true;
  stopping_flag = true;
  cv.notify_all();
  park_cv.notify_all();
  lock.unlock();
  soft.second();
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd, &one, sizeof one);
  lock.lock();
  cv.wait(lock, [&] { return !serving; });
  if (listen_fd >= 0) {
    ::close(listen_fd);
    listen_fd = -1;
  }
  // Connections still waiting for a place go as those in the backlog do.
  while (!waiting.empty()) closeWaiter(waiting.begin()->first, false);
  cv.wait_for(lock, drain, [&] { return conns.empty(); });
  if (!conns.empty()) {
    // The drain time is over: cancel what still runs and cut its connections.
    cut = conns.size();
    hard.second();
    for (const auto& [cid, fd] : conns) resetConnection(fd);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return conns.empty(); })) {
      logError("http: connections still busy after shutdown",
               {{"count", static_cast<unsigned long>(conns.size())}});
    }
  }
  hard.second();
  // Every connection thread ends, its thread-local state freed, before the server is gone; a
  // handler that shuts its own server down does not wait for its own thread.
  auto self_id = std::this_thread::get_id();
  auto only_self = [&] {
    for (const auto& [serial, t] : workers) {
      if (t.get_id() != self_id) return false;
    }
    return true;
  };
  if (cv.wait_for(lock, std::chrono::seconds(10), only_self)) {
    std::thread last = std::move(done_worker);
    lock.unlock();
    if (last.joinable()) {
      if (last.get_id() == self_id) {
        last.detach();
      } else {
        last.join();
      }
    }
    lock.lock();
  }
  shut_down = true;
  cv.notify_all();
  return cut;
}

std::size_t DefaultMaxConnections(std::size_t reserved_fds) {
  constexpr std::size_t kFloor = 16, kCap = 4096;
  std::size_t fds = base::DescriptorLimit();
  std::size_t kept = reserved_fds + DefaultMaxWaiting();
  // Half of what is left: room for a pipe or an outgoing socket beside most connections.
  std::size_t n = fds > kept ? (fds - kept) / 2 : 0;
  return std::clamp(n, kFloor, kCap);
}

std::size_t DefaultMaxWaiting() {
  constexpr std::size_t kFloor = 16, kCap = 4096;
  return std::clamp(base::DescriptorLimit() / 8, kFloor, kCap);
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, Handler handler,
                                               ServerOptions opts) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("http: listen address %q has no port", std::string(addr)));
  }
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string lookup = host.empty() ? "::" : host;
  int rc = ::getaddrinfo(lookup.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    lookup = "0.0.0.0";
    rc = ::getaddrinfo(lookup.c_str(), port.c_str(), &hints, &res);
  }
  if (rc != 0) {
    return Fail(Errorf("http: listen %s: %s", std::string(addr), std::string(gai_strerror(rc))));
  }
  int fd = -1;
  int last_errno = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    last_errno = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    return Fail(
        Errorf("http: listen %s: %s", std::string(addr), std::string(std::strerror(last_errno))));
  }
  auto impl = std::make_shared<Impl>();
  impl->opts = opts;
  Admission::Limits limits;
  limits.places = opts.max_connections > 0 ? opts.max_connections : DefaultMaxConnections();
  limits.per_client =
      opts.max_per_client > 0 ? opts.max_per_client : std::max<std::size_t>(1, limits.places / 2);
  limits.waiting = opts.max_waiting > 0 ? opts.max_waiting : DefaultMaxWaiting();
  limits.wait_limit = opts.wait_limit;
  impl->admission.emplace(limits);
  impl->handler = std::move(handler);
  impl->listen_fd = fd;
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return Fail(Error(std::string("http: eventfd: ") + std::strerror(errno)));
  impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl->epoll_fd < 0) {
    return Fail(Error(std::string("http: epoll_create1: ") + std::strerror(errno)));
  }
  const std::pair<int, std::uint64_t> watches[] = {{fd, Impl::kListenKey},
                                                   {impl->stop_fd, Impl::kStopKey}};
  for (auto [watched, key] : watches) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, watched, &ev) != 0) {
      return Fail(Error(std::string("http: epoll_ctl: ") + std::strerror(errno)));
    }
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl->addr = formatAddr(ss);
  impl->port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::string& Server::Addr() const { return impl_->addr; }
int Server::Port() const { return impl_->port; }

Status Server::Serve() { return impl_->serve(); }

void Server::Start() {
  Impl* impl = impl_.get();
  impl_->serve_thread = std::thread([impl] {
    Status s = impl->serve();
    if (!s) impl->logError("http: serve", {base::ErrAttr(s.error())});
  });
}

std::size_t Server::Shutdown(std::chrono::milliseconds drain) {
  const std::size_t cut = impl_->shutdown(drain);
  std::lock_guard lock(impl_->join_mu);
  if (impl_->serve_thread.joinable() &&
      impl_->serve_thread.get_id() != std::this_thread::get_id()) {
    impl_->serve_thread.join();
  }
  return cut;
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

std::size_t Server::WaitingConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->waiting.size();
}

std::size_t Server::ConnectionThreads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->workers.size();
}

}  // namespace wendrix::http
