// The server on a real socket, checked with curl, our own client and raw bytes: keep-alive,
// HEAD, streaming, interim answers, limits, time-outs and graceful stop.
#include "http/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "base/exec.h"
#include "base/files.h"
#include "base/netip.h"
#include "base/strings.h"
#include "http/client.h"
#include "http/request.h"
#include "http/router.h"
#include "rawconn.h"
#include "support/testutil.h"

namespace wendrix::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using wendrix::testing::RawConn;
using namespace std::chrono_literals;

// A one-shot signal between a handler and the test.
class Latch {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the latch and stops the server when the test leaves, also after a failed assertion, so
// that no handler still waits on the test's locals once they are gone.
class ReleaseAndStop {
 public:
  ReleaseAndStop(Latch& latch, std::unique_ptr<Server>& server) : latch_(latch), server_(server) {}
  ~ReleaseAndStop() {
    latch_.Open();
    if (server_) server_->Shutdown(1s);
  }

 private:
  Latch& latch_;
  std::unique_ptr<Server>& server_;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}) {
    auto s = Server::Listen("127.0.0.1:0", router_.AsHandler(), opts);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Shutdown(1s);
  }
  // A client from another address of the loopback network: another client to the server.
  std::unique_ptr<RawConn> from(const char* ip) {
    auto c = std::make_unique<RawConn>(server_->Port(), "127.0.0.1", false);
    EXPECT_TRUE(c->BindFrom(ip)) << ip;
    EXPECT_TRUE(c->Connect()) << ip;
    return c;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  base::Output curl(std::vector<std::string> args) {
    base::Command cmd;
    cmd.argv = {"curl", "-sS", "--max-time", "60"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.timeout = 90s;
    return testing::RunCommand(cmd);
  }

  Router router_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, ListensOnAFreePortAndReportsIt) {
  ASSERT_TRUE(
      router_.Handle("GET /healthz", [](ResponseWriter& w, Request&) { (void)w.Write("ok\n"); }));
  Start();
  EXPECT_GT(server_->Port(), 0);
  EXPECT_EQ(server_->Addr(), "127.0.0.1:" + std::to_string(server_->Port()));
  auto out = curl({"-i", url("/healthz")});
  ASSERT_TRUE(out.ok()) << out.err;
  EXPECT_THAT(out.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out.out, HasSubstr("Content-Length: 3\r\n"));
  EXPECT_THAT(out.out, HasSubstr("\r\n\r\nok\n"));
  EXPECT_THAT(out.out, HasSubstr("Date: "));
  // Another bind to the same port fails with a clear error.
  auto again = Server::Listen(server_->Addr(), router_.AsHandler());
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(), HasSubstr("Address already in use"));
  EXPECT_FALSE(Server::Listen("127.0.0.1", router_.AsHandler()));
}

TEST_F(ServerTest, KeepAliveServesTwoRequestsOnOneConnection) {
  ASSERT_TRUE(router_.Handle(
      "GET /who", [](ResponseWriter& w, Request& r) { (void)w.Write(r.RemoteAddr() + "\n"); }));
  Start();
  auto out = curl({url("/who"), url("/who")});
  ASSERT_TRUE(out.ok()) << out.err;
  auto lines = base::Split(base::Trim(out.out), "\n");
  ASSERT_EQ(lines.size(), 2u) << out.out;
  EXPECT_THAT(lines[0], StartsWith("127.0.0.1:"));
  EXPECT_EQ(lines[0], lines[1]);  // The same client port: one connection.

  // Pipelined requests on a raw connection, answered in order.
  RawConn c(server_->Port());
  ASSERT_TRUE(c.connected());
  c.Send("GET /who HTTP/1.1\r\nHost: x\r\n\r\nGET /who HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.ReadResponse();
  auto b = c.ReadResponse();
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.body, b.body);

  // HTTP/1.0 with keep-alive is answered in HTTP/1.0 and stays open.
  RawConn old(server_->Port());
  old.Send("GET /who HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r1 = old.ReadResponse();
  ASSERT_TRUE(r1.ok);
  EXPECT_EQ(r1.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r1.headers["connection"], "keep-alive");
  old.Send("GET /who HTTP/1.0\r\n\r\n");  // Without keep-alive: answered, then closed.
  auto r2 = old.ReadResponse();
  ASSERT_TRUE(r2.ok);
  EXPECT_EQ(r2.body, r1.body);
  EXPECT_TRUE(old.WaitClosed(5s));
}

TEST_F(ServerTest, HeadIsServedAsGetWithoutBody) {
  ASSERT_TRUE(router_.Handle("GET /page", [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("hello from " + r.Method());
  }));
  ASSERT_TRUE(router_.Handle("GET /stream", [](ResponseWriter& w, Request&) {
    (void)w.Write("part");
    (void)w.Flush();
    (void)w.Write(std::string(100000, 'x'));
  }));
  Start();
  auto out = curl({"-I", url("/page")});
  ASSERT_TRUE(out.ok()) << out.err;
  EXPECT_THAT(out.out, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(out.out, HasSubstr("Content-Length: 15"));  // What the handler wrote.

  RawConn c(server_->Port());
  c.Send(
      "HEAD /page HTTP/1.1\r\nHost: x\r\n\r\nHEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h1 = c.ReadResponse(true);
  auto h2 = c.ReadResponse(true);
  auto g = c.ReadResponse();
  ASSERT_TRUE(h1.ok && h2.ok && g.ok);
  EXPECT_EQ(h1.headers["content-type"], "text/plain");
  EXPECT_EQ(h2.headers.count("transfer-encoding"), 0u);
  // No body bytes came after the HEAD answers: the GET's answer follows directly.
  EXPECT_EQ(g.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(g.body, "hello from GET");
}

TEST_F(ServerTest, FlushSendsLiveOutputChunked) {
  Latch seen;
  ASSERT_TRUE(router_.Handle("GET /live", [&](ResponseWriter& w, Request&) {
    (void)w.Write("first;");
    (void)w.Flush();
    seen.Wait();  // The client must see the first piece before the handler goes on.
    (void)w.Write("second");
  }));
  Start();
  RawConn c(server_->Port());
  c.Send("GET /live HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.WaitFor("first;"));
  EXPECT_THAT(c.buffer(), HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_EQ(c.buffer().find("second"), std::string::npos);
  seen.Open();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "first;second");
}

TEST_F(ServerTest, DeclaredLengthAndBigBodies) {
  ASSERT_TRUE(router_.Handle("GET /len", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "20000");
    for (int i = 0; i < 20; ++i) (void)w.Write(std::string(1000, static_cast<char>('a' + i)));
    EXPECT_FALSE(w.Write("x"));  // More than declared is refused.
  }));
  ASSERT_TRUE(router_.Handle("GET /short", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "10");
    (void)w.Write("12345");
  }));
  ASSERT_TRUE(router_.Handle("GET /nocontent", [](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    EXPECT_FALSE(w.Write("x"));
  }));
  Start();
  RawConn c(server_->Port());
  c.Send("GET /len HTTP/1.1\r\nHost: x\r\n\r\nGET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body.size(), 20000u);
  EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
  auto nc = c.ReadResponse();
  EXPECT_THAT(nc.status_line, HasSubstr("204"));
  // A handler that writes less than it declared gets its connection closed.
  RawConn s(server_->Port());
  s.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(s.WaitClosed(5s));
  EXPECT_THAT(s.buffer(), HasSubstr("\r\n\r\n12345"));
}

TEST_F(ServerTest, RequestBodiesWithLimitsAndContinue) {
  ASSERT_TRUE(router_.Handle("POST /upload", [](ResponseWriter& w, Request& r) {
    if (r.Header().Get("X-Limit") != "") r.SetBodyLimit(std::stoll(r.Header().Get("X-Limit")));
    auto body = r.Body().ReadAll();
    if (!body) {
      WriteError(w, body.error().Text(), body.error().Is(ErrBodyTooLarge) ? 413 : 400);
      return;
    }
    (void)w.Write(std::to_string(body->size()));
  }));
  ASSERT_TRUE(router_.Handle("POST /ignore",
                             [](ResponseWriter& w, Request&) { (void)w.Write("ignored"); }));
  ServerOptions opts;
  opts.body_limit = 1000;
  Start(opts);
  wendrix::testing::TempDir dir;
  std::string file = dir.Write("body", std::string(5000, 'b'));

  auto small = curl({"--data-binary", "@" + file, "-H", "X-Limit: 5000", url("/upload")});
  EXPECT_EQ(small.out, "5000");
  auto chunked = curl({"--data-binary", "@" + file, "-H", "Transfer-Encoding: chunked", "-H",
                       "X-Limit: 5000", url("/upload")});
  EXPECT_EQ(chunked.out, "5000");
  auto refused = curl({"-w", " %{http_code}", "--data-binary", "@" + file, url("/upload")});
  EXPECT_EQ(refused.out, "http: request body too large\n 413");

  // "Expect: 100-continue": the interim answer comes only when the handler reads the body.
  RawConn c(server_->Port());
  c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.ReadResponse();
  EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
  c.Send("hello");
  EXPECT_EQ(c.ReadResponse().body, "5");

  // A handler that ignores the body answers without "100 Continue"; the connection ends.
  RawConn d(server_->Port());
  d.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto direct = d.ReadResponse();
  EXPECT_EQ(direct.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(direct.headers["connection"], "close");
  EXPECT_TRUE(d.WaitClosed(5s));

  // A small unread body is discarded and the connection goes on.
  RawConn e(server_->Port());
  e.Send(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloPOST /upload "
      "HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(e.ReadResponse().body, "ignored");
  EXPECT_EQ(e.ReadResponse().body, "2");
}

TEST_F(ServerTest, MalformedRequestsGetClearAnswers) {
  ASSERT_TRUE(router_.Handle("GET /x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  ServerOptions opts;
  opts.max_header_bytes = 4096;
  Start(opts);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case kCases[] = {
      {"garbage", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad target", "GET x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"star", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"huge header", "GET /x HTTP/1.1\r\nX: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"version 2", "GET /x HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two lengths", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : kCases) {
    RawConn conn(server_->Port());
    conn.Send(c.request);
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status_line, c.status) << c.name;
    // The layer's own answers carry the site's security headers too.
    for (const auto& [name, value] : SecurityHeaders())
      EXPECT_EQ(r.headers[base::ToLower(name)], value) << c.name << ": " << name;
    EXPECT_TRUE(conn.WaitClosed(5s)) << c.name;
  }
}

// A body whose length the parser cannot be sure of would be read as the next request on the
// connection. Each request here carries such a second request; it must never be served.
TEST_F(ServerTest, FramingThatCannotBeTrustedIsRefused) {
  std::atomic<int> smuggled{0};
  ASSERT_TRUE(router_.Handle("POST /x", [](ResponseWriter& w, Request& r) {
    auto body = r.Body().ReadAll();
    (void)w.Write(body ? "got " + *body : "failed");
  }));
  ASSERT_TRUE(router_.Handle("GET /x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  ASSERT_TRUE(router_.Handle("GET /smuggled", [&](ResponseWriter& w, Request&) {
    ++smuggled;
    (void)w.Write("smuggled");
  }));
  Start();
  const std::string kNext = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string kChunk = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case kCases[] = {
      {"unknown coding",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n" + kNext,
       "HTTP/1.1 400 Bad Request"},
      {"chunked not last",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + kNext,
       "HTTP/1.1 400 Bad Request"},
      {"identity alone",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n" + kNext,
       "HTTP/1.1 400 Bad Request"},
      {"chunked twice",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + kChunk +
           kNext,
       "HTTP/1.1 400 Bad Request"},
      {"unknown coding before chunked",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: foo, chunked\r\n\r\n" + kChunk + kNext,
       "HTTP/1.1 400 Bad Request"},
      {"split over two lines, chunked first",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "identity\r\n\r\n" +
           kChunk + kNext,
       "HTTP/1.1 400 Bad Request"},
      {"length and coding",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" +
           kChunk + kNext,
       "HTTP/1.1 400 Bad Request"},
      {"coding in HTTP/1.0",
       "POST /x HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunk + kNext,
       "HTTP/1.1 400 Bad Request"},
      {"compressed then chunked",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + kChunk + kNext,
       "HTTP/1.1 501 Not Implemented"},
      {"no Host", "GET /x HTTP/1.1\r\n\r\n" + kNext, "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + kNext,
       "HTTP/1.1 400 Bad Request"},
      {"two Hosts in HTTP/1.0", "GET /x HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"Host with a path", "GET /x HTTP/1.1\r\nHost: a/b\r\n\r\n" + kNext,
       "HTTP/1.1 400 Bad Request"},
      {"Host with a blank", "GET /x HTTP/1.1\r\nHost: a b\r\n\r\n" + kNext,
       "HTTP/1.1 400 Bad Request"},
      {"Host with a bad port", "GET /x HTTP/1.1\r\nHost: a:8x\r\n\r\n" + kNext,
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : kCases) {
    RawConn conn(server_->Port());
    conn.Send(c.request);
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status_line, c.status) << c.name;
    EXPECT_TRUE(conn.WaitClosed(5s)) << c.name;
    EXPECT_THAT(conn.buffer(), Not(HasSubstr("HTTP/1.1"))) << c.name << ": a second answer";
  }
  EXPECT_EQ(smuggled.load(), 0);

  // What the rules allow is served as before.
  const Case kAllowed[] = {
      {"chunked in any case",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n" + kChunk, "got hello"},
      {"chunked with blanks and an empty element",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , chunked \r\n\r\n" + kChunk,
       "got hello"},
      {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", "x"},
      {"empty Host", "GET /x HTTP/1.1\r\nHost:\r\n\r\n", "x"},
      {"IPv6 literal and port", "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "x"},
      {"name, port and escape", "GET /x HTTP/1.1\r\nHost: git.ex%41mple.test:443\r\n\r\n", "x"},
  };
  for (const auto& c : kAllowed) {
    RawConn conn(server_->Port());
    conn.Send(c.request);
    auto r = conn.ReadResponse();
    EXPECT_THAT(r.status_line, HasSubstr(" 200 OK")) << c.name;
    EXPECT_EQ(r.body, c.status) << c.name;
  }
}

// A body that trickles in is cut once it falls below the minimum rate after its grace; time
// the handler spends before reading does not count against the client, so the cut comes no
// sooner than the handler's pause and the grace together.
TEST_F(ServerTest, SlowBodiesAreCutAtTheMinimumRate) {
  ASSERT_TRUE(router_.Handle("POST /late", [](ResponseWriter& w, Request& r) {
    std::this_thread::sleep_for(1500ms);  // Longer than the grace.
    auto body = r.Body().ReadAll();
    (void)w.Write(body ? std::to_string(body->size()) : body.error().Text());
  }));
  ServerOptions opts;
  opts.body_grace = 1s;
  opts.body_min_rate = 1000;
  Start(opts);

  RawConn slow(server_->Port());
  auto begin = std::chrono::steady_clock::now();
  slow.Send("POST /late HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n");
  // One byte every 100 ms, 10 bytes a second, until the server cuts the connection; a minute
  // of it (600 bytes, well short of the body) means the body was let in.
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() - begin < 60s) {
    cut = !slow.Send("x") || slow.WaitClosed(100ms);
  }
  EXPECT_TRUE(cut) << "a body of 10 bytes a second was let in";
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2500ms) << "the handler's pause counted";
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return server_->OpenConnections() == 0; }));

  // The whole body at once, read only after the handler's pause: served.
  RawConn fast(server_->Port());
  fast.Send("POST /late HTTP/1.1\r\nHost: a\r\nContent-Length: 3000\r\n\r\n" +
            std::string(3000, 'y'));
  auto r = fast.ReadResponse();
  EXPECT_EQ(r.body, "3000");
}

// Connections beyond the limit wait, accepted but unserved, and are served once a place frees.
TEST_F(ServerTest, ConnectionsBeyondTheLimitWaitForAPlace) {
  ASSERT_TRUE(router_.Handle("GET /x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  ServerOptions opts;
  opts.max_connections = 2;
  Start(opts);
  auto first = from("127.0.1.2");
  auto second = from("127.0.2.2");
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return server_->OpenConnections() == 2; }, 5s));
  auto third = from("127.0.3.2");
  third->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return server_->WaitingConnections() == 1; }, 5s));
  EXPECT_EQ(server_->OpenConnections(), 2u) << "served beyond the limit";
  first.reset();  // One place comes free.
  EXPECT_EQ(third->ReadResponse().body, "x");
  EXPECT_LE(server_->OpenConnections(), 2u);
}

// Every place held by idle keep-alive connections: a newcomer that has sent its request takes
// the place of one of them, whether the holder is one client without a bound of its own or the
// proxy that all clients come through.
TEST_F(ServerTest, IdleConnectionsGiveWayToANewcomer) {
  ASSERT_TRUE(router_.Handle("GET /x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  struct Case {
    const char* name;
    const char* holder;
    const char* newcomer;
    bool proxy;  // The holder is a trusted proxy.
  };
  const Case kCases[] = {{"one client holding every place", "127.0.1.2", "127.0.2.2", false},
                         {"every client behind one proxy", "127.0.1.2", "127.0.1.2", true}};
  constexpr std::size_t kPlaces = 4;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.max_connections = kPlaces;
    opts.max_per_client = kPlaces;
    if (c.proxy) opts.shared_peers = {*base::ParseCIDR("127.0.1.2/32")};
    opts.idle_timeout = std::chrono::minutes(10);  // Nothing closes them but the newcomer.
    Start(opts);
    std::vector<std::unique_ptr<RawConn>> held;
    for (std::size_t i = 0; i < kPlaces; ++i) {
      held.push_back(from(c.holder));
      held.back()->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_EQ(held.back()->ReadResponse().body, "x");
    }
    auto newcomer = from(c.newcomer);
    newcomer->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(newcomer->ReadResponse().body, "x");
    // One idle connection was closed for it; the others still serve their client.
    auto closed = [&] {
      std::size_t n = 0;
      for (auto& h : held) n += h->ReadUpTo(1) ? 0 : 1;
      return n;
    };
    EXPECT_TRUE(wendrix::testing::WaitFor([&] { return closed() == 1; }, 5s));
    for (auto& h : held) {
      if (h->ended()) continue;
      h->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_EQ(h->ReadResponse().body, "x");
    }
    server_->Shutdown(1s);
  }
}

// One client's connections in the middle of their requests (long polls, slow bodies) hold at
// most half the places: the other half stays for other clients, and its own further
// connections wait for its places to come free instead of being refused.
TEST_F(ServerTest, OneClientHoldsAtMostHalfThePlaces) {
  std::atomic<int> inside{0};
  Latch release;
  ASSERT_TRUE(router_.Handle("GET /hold", [&](ResponseWriter& w, Request&) {
    ++inside;
    release.Wait();
    (void)w.Write("held");
  }));
  ASSERT_TRUE(router_.Handle("GET /x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  ServerOptions opts;
  opts.max_connections = 4;
  Start(opts);
  ReleaseAndStop guard(release, server_);
  std::vector<std::unique_ptr<RawConn>> holder;
  for (int i = 0; i < 4; ++i) {
    holder.push_back(from("127.0.1.2"));
    holder.back()->Send("GET /hold HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  }
  // Two of them served, two waiting.
  ASSERT_TRUE(wendrix::testing::WaitFor(
      [&] { return inside.load() + server_->WaitingConnections() == 4; }, 10s));
  auto other = from("127.0.2.2");
  other->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(other->ReadResponse().body, "x");
  EXPECT_EQ(inside.load(), 2);
  release.Open();
  for (auto& h : holder) EXPECT_EQ(h->ReadResponse().body, "held");
}

// A connection that waits for a place longer than the limit is told so and closed.
TEST_F(ServerTest, AConnectionWaitingTooLongIsAnswered503) {
  Latch release;
  ASSERT_TRUE(router_.Handle("GET /hold", [&](ResponseWriter& w, Request&) {
    release.Wait();
    (void)w.Write("held");
  }));
  ServerOptions opts;
  opts.max_connections = 1;
  opts.wait_limit = 300ms;
  Start(opts);
  ReleaseAndStop guard(release, server_);
  auto holder = from("127.0.1.2");
  holder->Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return server_->OpenConnections() == 1; }, 5s));
  auto late = from("127.0.2.2");
  late->Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r = late->ReadResponse();
  EXPECT_THAT(r.status_line, StartsWith("HTTP/1.1 503"));
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(late->WaitClosed(5s));
  release.Open();
  EXPECT_EQ(holder->ReadResponse().body, "held");
}

// With the descriptor limit below the connection limit, an idle keep-alive connection gives
// its descriptor up for a connection left in the backlog.
TEST_F(ServerTest, OutOfDescriptorsAnIdleConnectionGivesWay) {
  ASSERT_TRUE(router_.Handle("GET /x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  ServerOptions opts;
  opts.max_connections = 100;
  opts.idle_timeout = std::chrono::minutes(10);
  Start(opts);
  {
    // One request first, so that starting a connection's thread needs no descriptor of the
    // sanitizers' own later.
    RawConn warm(server_->Port());
    warm.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(warm.ReadResponse().body, "x");
  }
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return server_->OpenConnections() == 0; }, 5s));
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 2; ++i)
    idle.push_back(std::make_unique<RawConn>(server_->Port(), "127.0.0.1", false));
  RawConn late(server_->Port(), "127.0.0.1", false);
  // Room for the two idle connections' sockets and no more.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int free_seen = 0, limit = 0;
  for (int fd = 0; free_seen < 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) ++free_seen;
    limit = fd + 1;
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (auto& c : idle) {
    ASSERT_TRUE(c->Connect());
    c->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(c->ReadResponse().body, "x");
  }
  ASSERT_TRUE(late.Connect());
  late.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r = late.ReadResponse(false, 20s);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(r.body, "x");
  EXPECT_TRUE(idle[0]->WaitClosed(5s)) << "the longest idle gave way";
}

// Out of descriptors, the accept loop waits and tries again instead of failing: the
// connections left in the backlog are served once others have ended.
TEST_F(ServerTest, AcceptSurvivesRunningOutOfDescriptors) {
  ASSERT_TRUE(router_.Handle("GET /x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  std::vector<std::string> logged;
  std::mutex mu;
  base::Logger log([&](std::string_view line) {
    std::lock_guard l(mu);
    logged.emplace_back(line);
  });
  ServerOptions opts;
  opts.log = &log;
  opts.max_connections = 100;
  Start(opts);
  {
    // One request first, so that starting a connection's thread needs no descriptor of the
    // sanitizers' own later.
    RawConn warm(server_->Port());
    warm.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(warm.ReadResponse().body, "x");
  }
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return server_->OpenConnections() == 0; }, 5s));
  std::vector<std::unique_ptr<RawConn>> clients;
  for (int i = 0; i < 6; ++i)
    clients.push_back(std::make_unique<RawConn>(server_->Port(), "127.0.0.1", false));
  // New descriptors take the lowest free numbers: allow up to the second free one, so the
  // server can take two connections and no more.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int free_seen = 0, limit = 0;
  for (int fd = 0; free_seen < 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) ++free_seen;
    limit = fd + 1;
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (auto& c : clients) ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(wendrix::testing::WaitFor([&] {
    std::lock_guard l(mu);
    return !logged.empty();
  }));
  EXPECT_EQ(server_->OpenConnections(), 2u);
  // Each client in turn: ask, get the answer, hang up; the next is taken from the backlog.
  for (auto& c : clients) {
    c->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(c->ReadResponse(false, 10s).body, "x");
    c.reset();
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  std::lock_guard l(mu);
  EXPECT_THAT(logged[0], HasSubstr("Too many open files"));
  EXPECT_LE(logged.size(), 6u) << "logged once per shortage, not per attempt";
}

TEST_F(ServerTest, HandlerFailureAnswers500AndClosesTheConnection) {
  ASSERT_TRUE(router_.Handle("GET /boom",
                             [](ResponseWriter&, Request&) { throw std::runtime_error("bug"); }));
  std::vector<std::string> logged;
  std::mutex mu;
  base::Logger log([&](std::string_view line) {
    std::lock_guard l(mu);
    logged.emplace_back(line);
  });
  ServerOptions opts;
  opts.log = &log;
  Start(opts);
  RawConn c(server_->Port());
  c.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.ReadResponse();
  EXPECT_EQ(r.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_EQ(r.headers["x-frame-options"], "DENY");
  EXPECT_EQ(r.headers["content-security-policy"], SecurityHeaders()[3].second);
  EXPECT_TRUE(c.WaitClosed(5s));
  std::lock_guard l(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("bug"));
}

// A handler that used its request's context had the connection watched for a hang-up; the
// watch must not keep the socket open once the answer to "Connection: close" is out.
TEST_F(ServerTest, ConnectionCloseEndsTheConnectionAfterTheAnswer) {
  ASSERT_TRUE(router_.Handle("GET /ctx", [](ResponseWriter& w, Request& r) {
    (void)w.Write(r.Context().Done() ? "done" : "live");
  }));
  Start();
  // Several rounds: the watch only holds the socket while its poll is under way.
  for (int round = 0; round < 10; ++round) {
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      RawConn c(server_->Port());
      c.Send(std::string("GET /ctx ") + version + "\r\nHost: x\r\nConnection: close\r\n\r\n");
      auto r = c.ReadResponse();
      EXPECT_EQ(r.body, "live") << version;
      ASSERT_TRUE(c.WaitClosed(5s)) << version << ", round " << round << ": the socket stayed open";
    }
  }
}

// A connection that breaks ends the request's context: a reset from the client, or a client
// that closed altogether, which the handler's next write finds out.
TEST_F(ServerTest, ContextEndsWhenTheClientGoesAway) {
  struct Round {
    const char* name;
    bool reset;  // Else an orderly close, then the handler writes.
    Latch started, closed;
    std::promise<bool> cancelled;
  };
  Round rounds[] = {{"reset", true, {}, {}, {}}, {"closed, then a write", false, {}, {}, {}}};
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    Round& round = rounds[i];
    ASSERT_TRUE(
        router_.Handle("GET /wait/" + std::to_string(i), [&round](ResponseWriter& w, Request& r) {
          const base::Context& ctx = r.Context();
          round.started.Open();
          if (!round.reset) {
            // The client is gone by the time the handler writes into the connection.
            round.closed.Wait();
            (void)w.Write("first");
            (void)w.Flush();
          }
          bool ended = !ctx.Sleep(20s);
          round.cancelled.set_value(ended);
        }));
  }
  Start();
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    Round& round = rounds[i];
    SCOPED_TRACE(round.name);
    {
      RawConn c(server_->Port());
      c.Send("GET /wait/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(round.started.Wait());
      if (round.reset) c.Reset();
    }  // Hangs up.
    round.closed.Open();
    auto f = round.cancelled.get_future();
    ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

// A client that closes its connection while the handler works, before any answer, ends the
// request's context although the handler writes nothing, also when it pipelined another request
// behind the first, spoke HTTP/1.0 or sent a body (as a proxy does whose visitor left): a page
// whose client left stops its work (its git runs) at once.
TEST_F(ServerTest, ContextEndsWhenTheClientClosesBeforeTheAnswer) {
  struct Round {
    const char* name;
    std::string version;
    std::string body;    // Sent with the request (a POST), when not empty.
    std::string behind;  // Pipelined after the request.
    Latch started;
    std::promise<bool> cancelled;
  };
  Round rounds[] = {
      {"one request", "HTTP/1.1", "", "", {}, {}},
      {"a pipelined request behind it",
       "HTTP/1.1",
       "",
       "GET /x HTTP/1.1\r\nHost: x\r\n\r\n",
       {},
       {}},
      {"HTTP/1.0", "HTTP/1.0", "", "", {}, {}},
      {"HTTP/1.0 with a body", "HTTP/1.0", "ping", "", {}, {}},
      {"HTTP/1.1 with a body", "HTTP/1.1", "ping", "", {}, {}},
  };
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    Round& round = rounds[i];
    ASSERT_TRUE(router_.Handle(
        std::string(round.body.empty() ? "GET" : "POST") + " /work/" + std::to_string(i),
        [&round](ResponseWriter&, Request& r) {
          (void)r.Body().ReadAll();
          const base::Context& ctx = r.Context();
          round.started.Open();
          round.cancelled.set_value(!ctx.Sleep(30s));
        }));
  }
  Start();
  Latch none;
  ReleaseAndStop stop(none, server_);  // The handlers end before the rounds go.
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    Round& round = rounds[i];
    SCOPED_TRACE(round.name);
    auto cancelled = round.cancelled.get_future();
    {
      RawConn c(server_->Port());
      c.Send((round.body.empty() ? "GET /work/" : "POST /work/") + std::to_string(i) + " " +
             round.version + "\r\nHost: x\r\n" +
             (round.body.empty()
                  ? std::string()
                  : "Content-Length: " + std::to_string(round.body.size()) + "\r\n") +
             "\r\n" + round.body + round.behind);
      ASSERT_TRUE(round.started.Wait());
    }  // An orderly close, no reset.
    ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(cancelled.get());
  }
}

// A client may shut its sending side once its request is complete (an HTTP/1.0 client, `nc`)
// and still read the answer: the end of its input does not end the request's context. An
// HTTP/1.1 client whose request without a body runs on gets an interim "100 Continue" first,
// which tells it from a client that closed altogether; an HTTP/1.0 client or one that sent a
// body (`nc` sending a call) gets the first bytes of its answer ("HTTP/1.x ") early instead,
// and then the rest of the answer whole; requests it pipelined are all answered.
TEST_F(ServerTest, ClientThatShutsItsSendingSideGetsItsAnswer) {
  struct Round {
    const char* version;
    std::string body;    // Sent with the request, when not empty.
    std::string probe;   // What it gets while its request is held.
    std::string behind;  // Pipelined after the request.
    Latch held_started, gone_started, release;
    std::promise<void> gone_cancelled;
    bool interim() const { return probe.find("100 Continue") != std::string::npos; }
  };
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  Round rounds[] = {
      {"HTTP/1.0", "ping", "HTTP/1.0 ", "", {}, {}, {}, {}},
      {"HTTP/1.0", "", "HTTP/1.0 ", "", {}, {}, {}, {}},
      {"HTTP/1.1", "ping", "HTTP/1.1 ", "", {}, {}, {}, {}},
      {"HTTP/1.1", "", kContinue, "", {}, {}, {}, {}},
      {"HTTP/1.1", "", kContinue, "GET /after HTTP/1.1\r\nHost: x\r\n\r\n", {}, {}, {}, {}},
  };
  ASSERT_TRUE(router_.Handle("GET /after", [](ResponseWriter& w, Request& r) {
    (void)w.Write(r.Context().Done() ? "cancelled" : "after");
  }));
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    Round& round = rounds[i];
    ASSERT_TRUE(router_.Handle(
        std::string(round.body.empty() ? "GET" : "POST") + " /held/" + std::to_string(i),
        [&round](ResponseWriter& w, Request& r) {
          auto body = r.Body().ReadAll();
          const base::Context& ctx = r.Context();  // Puts the connection under the hang-up watch.
          round.held_started.Open();
          round.release.Wait();
          (void)w.Write(std::string(ctx.Done() ? "cancelled" : "live") + " " + body.value_or("?"));
        }));
    ASSERT_TRUE(
        router_.Handle("GET /gone/" + std::to_string(i), [&round](ResponseWriter&, Request& r) {
          const base::Context& ctx = r.Context();
          round.gone_started.Open();
          if (!ctx.Sleep(20s)) round.gone_cancelled.set_value();
        }));
  }
  Start();
  // However the test ends, the held handlers go on and end before the rounds go.
  struct ReleaseAll {
    std::span<Round> rounds;
    std::unique_ptr<Server>& server;
    ~ReleaseAll() {
      for (Round& r : rounds) r.release.Open();
      if (server) server->Shutdown(1s);
    }
  } stop{rounds, server_};
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    Round& round = rounds[i];
    SCOPED_TRACE(std::string(round.version) + (round.body.empty() ? "" : ", a body") +
                 (round.behind.empty() ? "" : ", pipelined"));
    RawConn half(server_->Port());
    half.Send((round.body.empty() ? "GET /held/" : "POST /held/") + std::to_string(i) + " " +
              round.version + "\r\nHost: x\r\n" +
              (round.body.empty()
                   ? std::string()
                   : "Content-Length: " + std::to_string(round.body.size()) + "\r\n") +
              "\r\n" + round.body + round.behind);
    ASSERT_TRUE(round.held_started.Wait());
    half.ShutdownWrite();
    // A second client breaks its connection after the first one's input ended: once the watch
    // has cancelled the second request, it has seen the first one's end of input too.
    RawConn broken(server_->Port());
    broken.Send("GET /gone/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(round.gone_started.Wait());
    broken.Reset();
    ASSERT_EQ(round.gone_cancelled.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(half.WaitFor(round.probe, 20s)) << half.buffer();
    EXPECT_EQ(half.buffer(), round.probe);
    round.release.Open();
    int interim = 0;
    auto res = half.ReadFinalResponse(false, 10s, &interim);
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(res.status_line, std::string(round.version) + " 200 OK");
    EXPECT_EQ(interim, round.interim() ? 1 : 0);
    EXPECT_EQ(res.body, "live " + round.body);
    if (!round.behind.empty()) {
      EXPECT_EQ(half.ReadFinalResponse().body, "after");
    }
    EXPECT_TRUE(half.WaitClosed(5s));
  }
}

// An answer cut off (ResponseWriter::Abort, or a handler that wrote less than the length it
// declared) ends with a reset and never with an orderly end, on every HTTP version: a client
// without framing (HTTP/1.0, or a proxy that speaks it towards the server) takes an orderly end
// for the end of the answer. curl in both versions sees the failure.
TEST_F(ServerTest, ACutAnswerEndsWithAResetOnEveryVersion) {
  const std::string part(20000, 'x');
  ASSERT_TRUE(router_.Handle("GET /cut", [&](ResponseWriter& w, Request&) {
    (void)w.Write(part);
    (void)w.Flush();
    w.Abort();
  }));
  ASSERT_TRUE(router_.Handle("GET /short", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "100");
    (void)w.Write("only ten..");
  }));
  Start();
  for (const char* path : {"/cut", "/short"}) {
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      SCOPED_TRACE(std::string(path) + " in " + version);
      RawConn c(server_->Port());
      c.Send(std::string("GET ") + path + " " + version + "\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(c.WaitClosed(20s));
      EXPECT_THAT(c.buffer(), StartsWith(std::string(version) + " 200 OK\r\n"));
      EXPECT_EQ(c.EndError(), ECONNRESET) << "the connection ended in order";
      auto got = curl({std::string(version) == "HTTP/1.0" ? "--http1.0" : "--http1.1", "-o",
                       "/dev/null", url(path)});
      EXPECT_NE(got.exit_code, 0) << got.err;
    }
  }
}

// A cut from another thread ends a write that waits on a client that reads nothing at once.
TEST_F(ServerTest, ACutEndsAWriteThatWaitsOnTheClient) {
  std::atomic<ResponseWriter*> writer{nullptr};
  std::promise<bool> failed;
  ASSERT_TRUE(router_.Handle("GET /big", [&](ResponseWriter& w, Request&) {
    writer = &w;
    const std::string piece(1 << 16, 'x');
    for (int i = 0; i < 4096; ++i) {
      if (!w.Write(piece)) return failed.set_value(true);
    }
    failed.set_value(false);
  }));
  ServerOptions opts;
  opts.io_timeout = std::chrono::minutes(10);  // Only the cut ends the wait.
  Start(opts);
  RawConn c(server_->Port());
  ASSERT_TRUE(c.SetReceiveBuffer(4096));
  c.Send("GET /big HTTP/1.0\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return writer.load() != nullptr; }, 10s));
  std::this_thread::sleep_for(200ms);  // The handler's writes fill the socket meanwhile.
  writer.load()->Abort();
  auto done = failed.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  ASSERT_TRUE(c.WaitClosed(20s));
  EXPECT_EQ(c.EndError(), ECONNRESET);
}

TEST_F(ServerTest, HalfSentHeadersAreCutAfterTheHeaderTimeout) {
  EXPECT_EQ(ServerOptions{}.header_timeout, 10s);  // What the site runs with.
  ASSERT_TRUE(router_.Handle("GET /x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  ServerOptions opts;
  opts.header_timeout = 300ms;
  Start(opts);
  RawConn c(server_->Port());
  auto begin = std::chrono::steady_clock::now();
  c.Send("GET /x HTTP/1.1\r\nHost: x\r\nX-Half: ");
  // Cut by the header timeout: long before the idle and I/O timeouts, never before its time.
  ASSERT_TRUE(c.WaitClosed(20s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  EXPECT_EQ(c.buffer(), "");  // Dropped without an answer.
}

TEST_F(ServerTest, IdleKeepAliveConnectionsAreClosed) {
  ASSERT_TRUE(router_.Handle("GET /x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  ServerOptions opts;
  opts.idle_timeout = 300ms;
  Start(opts);
  RawConn c(server_->Port());
  c.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "x");
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return server_->OpenConnections() == 0; }, 5s));
}

TEST_F(ServerTest, GracefulStopLetsTheRunningRequestFinish) {
  Latch started, release;
  ASSERT_TRUE(router_.Handle("GET /slow", [&](ResponseWriter& w, Request&) {
    started.Open();
    release.Wait();
    (void)w.Write("finished");
  }));
  ASSERT_TRUE(router_.Handle("GET /x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); }));
  Start();
  int port = server_->Port();
  RawConn idle(port);  // A keep-alive connection waiting for its next request.
  idle.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(idle.ReadResponse().body, "x");

  RawConn busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.Wait());
  auto stopped = std::async(std::launch::async, [&] { return server_->Shutdown(20s); });
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_TRUE(wendrix::testing::WaitFor(
      [&] {
        RawConn probe(port);
        return !probe.connected();
      },
      5s));
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  release.Open();
  auto r = busy.ReadResponse();
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.headers["connection"], "close");
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 0u) << "the running request ended within the drain time";
}

// A connection's thread that is done waits for the next connection: connections one after
// the other are all served by one thread, and once the server is gone no thread stays behind.
TEST_F(ServerTest, AFinishedConnectionsThreadServesTheNextOne) {
  auto tasks = [] {
    return base::ListDir("/proc/self/task").value_or(std::vector<std::string>{}).size();
  };
  const std::size_t before = tasks();
  std::mutex mu;
  std::set<std::thread::id> threads;
  ASSERT_TRUE(router_.Handle("GET /t", [&](ResponseWriter& w, Request&) {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    (void)w.Write("t");
  }));
  // Idle threads would wait an hour for a next connection: only the stop ends them.
  ServerOptions opts;
  opts.idle_thread_time = std::chrono::hours(1);
  Start(opts);
  for (int i = 0; i < 20; ++i) {
    RawConn c(server_->Port());
    ASSERT_TRUE(c.connected());
    c.Send("GET /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().body, "t") << i;
    ASSERT_TRUE(wendrix::testing::WaitFor([&] { return server_->OpenConnections() == 0; }, 5s));
  }
  EXPECT_EQ(threads.size(), 1u);

  // Two at once still get two threads.
  RawConn a(server_->Port()), b(server_->Port());
  a.Send("GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Send("GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.ReadResponse().body, "t");
  EXPECT_EQ(b.ReadResponse().body, "t");
  EXPECT_EQ(threads.size(), 2u);

  server_.reset();
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return tasks() <= before; }, 60s))
      << tasks() << " threads, " << before << " before the server";
}

// A burst leaves no idle threads behind: each connection thread ends once it has waited the
// idle time without a next connection, and the next request starts one again.
TEST_F(ServerTest, IdleConnectionThreadsEndAndComeBackOnDemand) {
  std::atomic<int> inside{0};
  Latch release;
  ASSERT_TRUE(router_.Handle("GET /t", [&](ResponseWriter& w, Request&) {
    ++inside;
    release.Wait();
    (void)w.Write("t");
  }));
  ServerOptions opts;
  opts.idle_thread_time = 50ms;
  Start(opts);
  EXPECT_EQ(server_->ConnectionThreads(), 0u);

  std::vector<std::unique_ptr<RawConn>> burst;
  for (int i = 0; i < 4; ++i) {
    burst.push_back(std::make_unique<RawConn>(server_->Port()));
    burst.back()->Send("GET /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return inside.load() == 4; }, 10s));
  EXPECT_EQ(server_->ConnectionThreads(), 4u);
  release.Open();
  for (auto& c : burst) EXPECT_EQ(c->ReadResponse().body, "t");
  burst.clear();
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return server_->ConnectionThreads() == 0; }, 10s))
      << server_->ConnectionThreads() << " connection threads left";

  RawConn again(server_->Port());
  again.Send("GET /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(again.ReadResponse().body, "t");
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return server_->ConnectionThreads() == 0; }, 10s));
}

TEST_F(ServerTest, StopAfterTheDrainTimeCancelsWhatStillRuns) {
  Latch started;
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> saw_stopping{false};
  ASSERT_TRUE(router_.Handle("GET /forever", [&](ResponseWriter& w, Request& r) {
    base::Context stopping = r.Stopping();
    const base::Context& ctx = r.Context();
    started.Open();
    // A long poll: wakes when the server begins to stop, then ignores it until cancelled.
    if (!stopping.Sleep(30s)) saw_stopping = true;
    if (!ctx.Sleep(30s)) saw_cancel = true;
    (void)w.Write("late");
  }));
  Start();
  RawConn c(server_->Port());
  c.Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.Wait());
  EXPECT_EQ(server_->Shutdown(300ms), 1u) << "the drain time ran out on the one request";
  // Each wait of the handler would last 30 s; what ended them is the stop and the cancel.
  EXPECT_TRUE(saw_stopping);
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

TEST_F(ServerTest, EveryDescriptorIsCloseOnExec) {
  // What the test program was started with (a profiler's or a shell's descriptors) is not the
  // server's.
  auto before = base::ListDir("/proc/self/fd");
  ASSERT_TRUE(before);
  const std::set<std::string> inherited(before->begin(), before->end());
  Latch started, release;
  ASSERT_TRUE(router_.Handle("GET /hold", [&](ResponseWriter& w, Request& r) {
    (void)r.Context();  // Puts the connection under the hang-up watch.
    started.Open();
    release.Wait();
    (void)w.Write("x");
  }));
  Start();
  RawConn c(server_->Port());
  c.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.Wait());
  // Listening and accepted sockets, the stop and watch events: none may leak into a child.
  int checked = 0;
  auto fds = base::ListDir("/proc/self/fd");
  ASSERT_TRUE(fds);
  for (const auto& name : *fds) {
    if (inherited.count(name)) continue;
    char target[256] = "";
    std::string link = "/proc/self/fd/" + name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string what(target, static_cast<std::size_t>(n));
    if (what.rfind("socket:", 0) != 0 && what.find("eventfd") == std::string::npos) continue;
    auto info = base::ReadFile("/proc/self/fdinfo/" + name);
    if (!info) continue;  // Closed in the meantime.
    auto pos = info->find("flags:");
    ASSERT_NE(pos, std::string::npos);
    long flags = std::strtol(info->c_str() + pos + 6, nullptr, 8);
    EXPECT_TRUE(flags & O_CLOEXEC) << what << " fd " << name;
    ++checked;
  }
  EXPECT_GE(checked, 4);
  release.Open();
  EXPECT_EQ(c.ReadResponse().body, "x");
}

TEST_F(ServerTest, OurClientTalksToTheServer) {
  ASSERT_TRUE(router_.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Method", r.Method());
    (void)w.Write(*r.Body().ReadAll());
  }));
  ASSERT_TRUE(router_.Handle("GET /redirect", [](ResponseWriter& w, Request& r) {
    w.Header().Set("X-First", r.RemoteAddr());
    Redirect(w, r, "/who?from=" + QueryEscape(r.RemoteAddr()), 302);
  }));
  ASSERT_TRUE(router_.Handle("GET /who", [](ResponseWriter& w, Request& r) {
    (void)w.Write(r.Query().Get("from") + " " + r.RemoteAddr());
  }));
  ASSERT_TRUE(router_.Handle(
      "HEAD /head", [](ResponseWriter& w, Request&) { w.Header().Set("Content-Length", "42"); }));
  Start();
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = url("/echo");
  req.body = std::string(3 << 20, 'z');
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("x-method"), "POST");
  EXPECT_EQ(resp->body.size(), 3u << 20);

  // The redirect is followed over the same connection.
  auto who = client.Get(base::Context::Background(), url("/redirect"));
  ASSERT_TRUE(who) << who.error().Text();
  auto parts = base::Split(who->body, " ");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], parts[1]);
  EXPECT_EQ(who->url, url("/who?from=") + QueryEscape(parts[0]));

  ClientRequest head;
  head.method = "HEAD";
  head.url = url("/head");
  auto h = client.Do(base::Context::Background(), head);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->headers.Get("Content-Length"), "42");
  EXPECT_EQ(h->body, "");
}

}  // namespace
}  // namespace wendrix::http
