// The HTTP/1.1 server: one thread per connection, keep-alive, request bodies read as streams,
// responses streamed, graceful stop. Requests whose headers take longer than the header
// timeout to arrive are dropped; idle keep-alive connections are closed after the idle
// timeout; a silent peer in the middle of a body or a response after the I/O timeout, and a
// body that trickles in slower than the minimum rate. At most max_connections are served at
// once, and one client (the network of its peer's address) holds at most max_per_client of
// them; more connections wait, accepted but unread, for a place. An idle keep-alive connection
// gives its place up to a waiting connection whose client has sent its request (see
// http/admission.h for the order). Message framing is checked as RFC 9112 asks: a request with
// a transfer coding we cannot frame, or without exactly one Host in HTTP/1.1, gets 400 and the
// connection ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/netip.h"
#include "http/response.h"

namespace wendrix::http {

struct ServerOptions {
  std::chrono::milliseconds header_timeout{10'000};  // From connection (or first byte) to headers.
  std::chrono::milliseconds idle_timeout{120'000};   // Keep-alive wait for the next request.
  std::chrono::milliseconds io_timeout{120'000};     // Silence while a body or response flows.
  // A request body may keep us waiting for body_grace plus one second for every
  // body_min_rate bytes it has delivered; time the handler spends elsewhere does not count.
  std::chrono::milliseconds body_grace{20'000};
  std::int64_t body_min_rate = 1024;  // Bytes per second; 0: no minimum.
  // Connections served at once; 0: DefaultMaxConnections().
  std::size_t max_connections = 0;
  // Of those, the most one client holds, so that others find places whatever it does with its
  // own; 0: half of max_connections.
  std::size_t max_per_client = 0;
  // How peer addresses form clients: by network, as the other fair shares do.
  base::ClientGrouping client_groups;
  // Peers that carry many clients' requests (the trusted proxies): each is a client of its own
  // that max_per_client does not bound. Their idle connections give way as any other's.
  std::vector<base::IPNet> shared_peers;
  // Connections waiting for a place, of all clients together; 0: DefaultMaxWaiting(). Past it
  // the client with the most waiting loses its newest.
  std::size_t max_waiting = 0;
  // How long a connection waits for a place before it is answered 503 and closed.
  std::chrono::milliseconds wait_limit{120'000};
  // A connection thread whose connection ended waits this long for the next one before it
  // ends: a burst leaves no idle threads behind, steady traffic starts none.
  std::chrono::milliseconds idle_thread_time{10'000};
  std::int64_t body_limit = 10 << 20;  // Default per request; handlers change it (SetBodyLimit).
  std::size_t max_header_bytes = 64 << 10;  // Request line and header fields together.
  base::Logger* log = nullptr;              // Handler failures and accept errors; none when null.
};

// The connection limit that fits the descriptor limit of this process: every connection
// takes a socket and, while it runs git or calls out, a few more; the waiting connections
// (DefaultMaxWaiting) take one each, and the rest of the program keeps reserved_fds. At least
// 16, at most 4096.
std::size_t DefaultMaxConnections(std::size_t reserved_fds = 256);
// The bound of waiting connections: an eighth of the descriptor limit, at least 16, at most
// 4096.
std::size_t DefaultMaxWaiting();

class Server {
 public:
  // Binds "host:port" ("127.0.0.1:8080", "[::1]:0", ":8080" for every address); port 0 picks
  // a free port (see Port).
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr, Handler handler,
                                                ServerOptions opts = {});
  ~Server();  // Stops at once (no drain) if Shutdown was not called.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:41234".
  const std::string& Addr() const;
  int Port() const;

  // Accepts connections until Shutdown; an error when accepting failed for good.
  Status Serve();
  // Runs Serve on a thread of the server's own.
  void Start();

  // Graceful stop: stops accepting, closes idle connections, lets running requests finish
  // (each answered with "Connection: close") for at most drain, then cancels their contexts
  // and closes their connections. Returns when every connection thread is done, with the
  // number of connections the drain time ran out on (0 when all ended within it). Safe to call
  // from any thread, more than once.
  std::size_t Shutdown(std::chrono::milliseconds drain);

  // Connections served now (holding a place), connections waiting for a place, and connection
  // threads alive (serving or waiting for the next connection); for tests and diagnostics.
  std::size_t OpenConnections() const;
  std::size_t WaitingConnections() const;
  std::size_t ConnectionThreads() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace wendrix::http
