// Holds many keep-alive connections to an HTTP server from one local address, for
// bench/idle_connections.sh: each connection asks for /healthz, reads the answer and stays open
// and idle, asking again every period. A connection the server closes is opened again at the
// next period ("period": the holder keeps its count of connections) or at once ("now": it
// presses as hard as it can). Prints its counts once a second until it is stopped:
// "open <n> answered <n> closed <n>" (connections open now, answers read, connections the
// server closed).
//   idle_holder <port> <local address> <connections> <period seconds> now|period [header line]
// The header line ("X-Forwarded-For: 203.0.113.9") goes into every request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Conn {
  int fd = -1;
  bool connected = false;
  std::string in;
};

struct Holder {
  int port = 0;
  sockaddr_in local{};
  std::string request;
  int ep = -1;
  std::vector<Conn> conns;
  bool reopen_now = false;
  std::vector<std::size_t> to_reopen;  // Closed, opened again at the next period.
  long long answered = 0, closed = 0;

  void open(std::size_t i) {
    Conn& c = conns[i];
    c = Conn{};
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd < 0 || ::bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
         errno != EINPROGRESS)) {
      std::perror("idle_holder: connect");
      std::exit(1);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void ask(Conn& c) { (void)::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL); }

  void drop(std::size_t i) {
    ::close(conns[i].fd);
    conns[i] = Conn{};
    ++closed;
    if (reopen_now) {
      open(i);
    } else {
      to_reopen.push_back(i);
    }
  }

  void event(std::size_t i, std::uint32_t events) {
    Conn& c = conns[i];
    if (!c.connected && (events & EPOLLOUT)) {
      c.connected = true;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      ask(c);
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.in.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        drop(i);  // The server closed it (or reset it).
        return;
      }
      for (std::size_t at; (at = c.in.find("\r\n\r\nok\n")) != std::string::npos;) {
        ++answered;
        c.in.erase(0, at + 7);
      }
    }
  }

  std::size_t openNow() const {
    std::size_t n = 0;
    for (const Conn& c : conns) n += c.connected ? 1 : 0;
    return n;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: idle_holder <port> <local address> <connections> <period seconds> "
                 "now|period [header line]\n");
    return 2;
  }
  Holder h;
  h.port = std::atoi(argv[1]);
  h.local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, argv[2], &h.local.sin_addr) != 1) {
    std::fprintf(stderr, "idle_holder: bad local address %s\n", argv[2]);
    return 2;
  }
  const std::size_t count = static_cast<std::size_t>(std::atol(argv[3]));
  const auto period = std::chrono::seconds(std::atoi(argv[4]));
  h.reopen_now = std::string(argv[5]) == "now";
  h.request = "GET /healthz HTTP/1.1\r\nHost: bench\r\n";
  if (argc > 6) h.request += std::string(argv[6]) + "\r\n";
  h.request += "\r\n";
  h.ep = ::epoll_create1(EPOLL_CLOEXEC);
  h.conns.resize(count);
  for (std::size_t i = 0; i < count; ++i) h.open(i);

  using Clock = std::chrono::steady_clock;
  auto next_ask = Clock::now() + period;
  auto next_print = Clock::now() + std::chrono::seconds(1);
  std::vector<epoll_event> events(256);
  for (;;) {
    int n = ::epoll_wait(h.ep, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) h.event(events[i].data.u64, events[i].events);
    auto now = Clock::now();
    if (now >= next_ask) {
      for (Conn& c : h.conns)
        if (c.connected) h.ask(c);
      for (std::size_t i : h.to_reopen) h.open(i);
      h.to_reopen.clear();
      next_ask = now + period;
    }
    if (now >= next_print) {
      std::printf("open %zu answered %lld closed %lld\n", h.openNow(), h.answered, h.closed);
      std::fflush(stdout);
      next_print = now + std::chrono::seconds(1);
    }
  }
}
