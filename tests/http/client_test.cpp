// The client against local servers: the dial check (also on redirects), time limits, the
// size limit, redirect policies and what a redirect keeps of the request.
#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "http/request.h"
#include "http/router.h"
#include "http/server.h"

namespace wendrix::http {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  // Routes go into the routers first and the servers start last, so no request can meet a
  // half-filled router.
  void SetUp() override {
    ASSERT_TRUE(main_.Handle("GET /ok", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); }));
    ASSERT_TRUE(main_.Handle("GET /slow", [](ResponseWriter& w, Request& r) {
      // Five seconds lies far beyond the limits the tests set (400 ms, 300 ms and a cancel after
      // 200 ms), so the answer cannot win the race.
      r.Context().Sleep(5s);
      (void)w.Write("slow");
    }));
    // The flush sends the status and the first four bytes before the wait, so a client that gives
    // up during it already holds a 200 and "part".
    ASSERT_TRUE(main_.Handle("GET /stall", [](ResponseWriter& w, Request& r) {
      (void)w.Write("part");
      (void)w.Flush();
      r.Context().Sleep(5s);
    }));
    // Sends n bytes of 'b'. With a "length" parameter, whatever its value, the size is announced
    // up front; without it the handler sets no Content-Length and the client has to count what
    // arrives.
    ASSERT_TRUE(main_.Handle("GET /big/{n}", [](ResponseWriter& w, Request& r) {
      std::size_t n = std::stoul(r.PathValue("n"));
      if (r.Query().Has("length")) w.Header().Set("Content-Length", std::to_string(n));
      std::string chunk(4096, 'b');
      // The last piece is cut to what is left: for n = 100000, 24 full chunks make 98304 bytes and
      // the final one has 1696. A failed write ends the handler, since a client that hits its size
      // limit stops reading early.
      for (std::size_t sent = 0; sent < n; sent += chunk.size()) {
        if (!w.Write(std::string_view(chunk).substr(0, std::min(chunk.size(), n - sent)))) return;
      }
    }));
    // /to?url=...&code=...: a redirect anywhere.
    auto to = [](ResponseWriter& w, Request& r) {
      // Callers must pass a numeric code, because std::stoi throws on anything else. A target that
      // is a full URL has to be escaped by the caller so that it arrives as one query value.
      Redirect(w, r, r.Query().Get("url"), std::stoi(r.Query().Get("code")));
    };
    // Both methods are registered because the tests also start redirects from a POST.
    ASSERT_TRUE(main_.Handle("GET /to", to));
    ASSERT_TRUE(main_.Handle("POST /to", to));
    // Redirects to itself forever, so a request ends here only through the client's redirect
    // limit, its judge or its policy.
    ASSERT_TRUE(main_.Handle("GET /loop",
                             [](ResponseWriter& w, Request& r) { Redirect(w, r, "/loop", 302); }));
    // Puts what arrived into one line, so a test can compare method, body and credentials at once.
    // A bare GET gives "GET [] auth= cookie=".
    auto echo = [](ResponseWriter& w, Request& r) {
      (void)w.Write(r.Method() + " [" + *r.Body().ReadAll() + "] auth=" +
                    r.Header().Get("Authorization") + " cookie=" + r.Header().Get("Cookie"));
    };
    ASSERT_TRUE(main_.Handle("GET /echo", echo));
    ASSERT_TRUE(main_.Handle("POST /echo", echo));
    ASSERT_TRUE(other_.Handle("GET /echo", echo));
    ASSERT_TRUE(decoy_.Handle("GET /{any...}", [this](ResponseWriter& w, Request&) {
      ++decoy_hits_;
      (void)w.Write("decoy");
    }));
    main_srv_ = listen("127.0.0.1:0", main_);
    other_srv_ = listen("127.0.0.3:0", other_);
    decoy_srv_ = listen("127.0.0.2:0", decoy_);
  }

  std::unique_ptr<Server> listen(const char* addr, Router& r) {
    auto s = Server::Listen(addr, r.AsHandler());
    // EXPECT is used because the ASSERT macros return without a value and would not compile in a
    // function that returns a pointer. A failure is recorded and the caller gets null.
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return nullptr;
    (*s)->Start();
    return std::move(*s);
  }

  // GoogleTest calls this even when an assertion in SetUp failed, and then some or all of the
  // servers are still null, hence the check. Stopping the servers here also ends their use of
  // decoy_hits_ before that member is destroyed.
  void TearDown() override {
    for (auto* s : {&main_srv_, &other_srv_, &decoy_srv_}) {
      if (*s) (*s)->Shutdown(1s);
    }
  }

  // Usable only after SetUp, since the port is known once the server listens. The path must bring
  // its leading slash.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(main_srv_->Port()) + path;
  }
  // The path is fixed to /x, which gives a test a fragment to look for in error texts.
  std::string decoy() const {
    return "http://127.0.0.2:" + std::to_string(decoy_srv_->Port()) + "/x";
  }
  std::string other(const std::string& path) const {
    return "http://127.0.0.3:" + std::to_string(other_srv_->Port()) + path;
  }

  // Refuses 127.0.0.2 and records every address it is shown.
  ClientOptions guarded() {
    ClientOptions o;
    // The hook compares text, so it depends on the client handing over an IPv4 address in dotted
    // form, even when the URL wrote it as an IPv6-mapped one. It captures this, so a client built
    // from these options must not outlive the fixture.
    o.dial_check = [this](std::string_view ip, int) -> Status {
      std::lock_guard l(mu_);
      seen_.emplace_back(ip);
      // The tests search for this wording in the client's error, which shows that the reason given
      // by the hook reaches the caller.
      if (ip == "127.0.0.2") return Fail(Error("address 127.0.0.2 is not allowed"));
      return {};
    };
    return o;
  }

  // Members are destroyed in reverse order, so the routers declared here go after the servers
  // built from them.
  Router main_, other_, decoy_;
  std::unique_ptr<Server> main_srv_, other_srv_, decoy_srv_;
  // Atomic because the decoy's handler counts while it serves a request and the test body reads
  // the number from its own thread.
  std::atomic<int> decoy_hits_{0};
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Tries the forbidden address in four ways: directly, behind a 302, in mapped form, and in mapped
// form behind a 307. Each must fail with the hook's own reason.
TEST_F(ClientTest, DialCheckVetoesAddressesAlsoOnRedirects) {
  Client c(guarded());
  auto ok = c.Get(base::Context::Background(), url("/ok"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "ok");

  // The IPv6 spelling of the decoy's IPv4 address. It leads to the same server, so a check that
  // saw the text as written in the URL would let it through.
  std::string mapped = "http://[::ffff:127.0.0.2]:" + std::to_string(decoy_srv_->Port()) + "/x";
  for (const std::string& target : {decoy(), url("/to?code=302&url=" + QueryEscape(decoy())),
                                    mapped, url("/to?code=307&url=" + QueryEscape(mapped))}) {
    auto r = c.Get(base::Context::Background(), target);
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(r.error().Is(ErrDialRefused)) << r.error().Text();
    EXPECT_THAT(r.error().Text(), HasSubstr("127.0.0.2 is not allowed"));
  }
  // An error alone would not prove enough: the veto has to fall before a request is sent, and not
  // once an answer has come back.
  EXPECT_EQ(decoy_hits_, 0);
  // Held until the test ends. The request below uses a client without the hook; another dial
  // through the guarded one would need this same mutex and get stuck.
  std::lock_guard l(mu_);
  // One entry for each of the four targets. The count also shows that the mapped form was passed
  // to the hook as plain 127.0.0.2.
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "127.0.0.2"), 4);
  // Without the check the decoy is reachable, so the refusals above were the check's.
  Client open;
  EXPECT_EQ(open.Get(base::Context::Background(), decoy())->body, "decoy");
}

// The pin hook is given the host of a URL and answers with the address to connect to, or with an
// error that stops the request.
TEST_F(ClientTest, PinnedDialingGoesOnlyToTheCheckedAddress) {
  std::vector<std::string> asked;
  ClientOptions o;
  // With this off, error texts must not reveal the URL; the checks on "refused.test is not
  // allowed" and on "/x" below rely on it.
  o.url_in_errors = false;
  // Names under .test do not exist in public DNS, so a request to hooks.test can succeed only
  // through the address returned here. The lambda refers to asked, which is declared first and so
  // outlives the client.
  o.pin = [&](const base::Context&, std::string_view host) -> Result<std::string> {
    asked.emplace_back(host);
    if (host == "hooks.test") return std::string("127.0.0.3");
    if (host == "127.0.0.2") return std::string("127.0.0.3");  // Not where the URL leads.
    if (host == "refused.test") return Fail(Error("refused.test is not allowed"));
    return std::string(host);
  };
  Client c(o);
  // The pin replaces the address and not the port, so the URLs have to carry the port of the
  // server the pin leads to.
  std::string port = std::to_string(other_srv_->Port());
  auto named = c.Get(base::Context::Background(), "http://hooks.test:" + port + "/echo");
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(named->body, "GET [] auth= cookie=");
  // A redirect hop is pinned anew.
  auto hop = c.Get(base::Context::Background(),
                   url("/to?code=302&url=" + QueryEscape("http://hooks.test:" + port + "/echo")));
  ASSERT_TRUE(hop) << hop.error().Text();
  EXPECT_EQ(hop->body, "GET [] auth= cookie=");
  // Checks order and number together: one question for the first request, then one for each of the
  // two hops of the second.
  EXPECT_THAT(asked, ::testing::ElementsAre("hooks.test", "127.0.0.1", "hooks.test"));

  auto refused = c.Get(base::Context::Background(), "http://refused.test:" + port + "/secret/path");
  ASSERT_FALSE(refused);
  // Full equality, not a substring: nothing may be added to the hook's text, such as the path
  // /secret/path.
  EXPECT_EQ(refused.error().Text(), "refused.test is not allowed");
  // A connection to any address but the pinned one is refused, whatever libcurl resolved.
  auto other = c.Get(base::Context::Background(), decoy());
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrDialRefused)) << other.error().Text();
  EXPECT_EQ(other.error().Text().find("/x"), std::string::npos) << other.error().Text();
  EXPECT_EQ(decoy_hits_, 0);
}

// Once on_redirect is set, it sees each hop before it is requested and may change the next request
// or stop the chain with an error.
TEST_F(ClientTest, ARedirectJudgeDecidesEveryHop) {
  std::vector<std::string> seen;
  ClientOptions o;
  o.on_redirect = [&](ClientRequest& next, int status,
                      const std::vector<std::string>& via) -> Status {
    // The size of via is 1 at the first redirect and 2 at the second, so it counts the requests
    // already made. The entry is recorded before the verdict, which is why the refused hop shows
    // up in seen as well.
    seen.push_back(std::to_string(status) + " " + next.method + " " + std::to_string(via.size()));
    if (via.size() >= 2) return Fail(Error("enough"));
    next.headers.Del("Authorization");
    return {};
  };
  Client c(o);
  ClientRequest req;
  req.method = "POST";
  req.url = url("/to?code=307&url=/echo");
  req.body = "payload";
  // The redirect stays on the same host, where the built-in rules would keep this header, so its
  // absence from the echo is the judge's doing.
  req.headers.Set("Authorization", "Bearer secret");
  auto r = c.Do(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  // The judge, not the built-in rules, decided what the next hop keeps.
  EXPECT_EQ(r->body, "POST [payload] auth= cookie=");
  auto loop = c.Get(base::Context::Background(), url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().Text(), HasSubstr("enough"));
  // The first call adds one entry and the loop adds two, the second of which is refused. That via
  // is back at 1 for "302 GET 1" shows that the list starts afresh with every call.
  EXPECT_THAT(seen, ::testing::ElementsAre("307 POST 1", "302 GET 1", "302 GET 2"));
}

TEST_F(ClientTest, KeepPartialReturnsAnAnswerWhoseBodyStalls) {
  ClientOptions o;
  // Well inside the handler's five seconds, and long enough for the headers on a loaded machine.
  o.timeout = 1500ms;
  o.keep_partial = true;
  auto r = Client(o).Get(base::Context::Background(), url("/stall"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "part");
  // Status 200 looks like a complete answer, so this flag is how a caller learns that the body was
  // cut short.
  EXPECT_TRUE(r->truncated);
  // Same server behaviour and same time limit: without the option the stalled body turns the whole
  // call into an error.
  o.keep_partial = false;
  EXPECT_FALSE(Client(o).Get(base::Context::Background(), url("/stall")));
}

// Three ways to end a request early: the client's own limit, a cancel by the caller, and a
// deadline in the caller's context.
TEST_F(ClientTest, TimeLimitsAndCancellation) {
  ClientOptions o;
  o.timeout = 400ms;
  Client c(o);
  // The handler answers after five seconds: the error says the client's limit came first.
  auto r = c.Get(base::Context::Background(), url("/slow"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClientTimeout)) << r.error().Text();

  Client patient;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture gives the thread its own copy; a structured binding cannot be captured by
  // name before C++20.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto cr = patient.Get(ctx, url("/slow"));
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process.
  t.join();
  ASSERT_FALSE(cr);
  EXPECT_TRUE(cr.error().Is(base::ErrCanceled)) << cr.error().Text();

  // Here the limit comes from the context of the call. The test asks only that the call fails, not
  // which error it carries.
  auto [short_ctx, c2] = base::WithTimeout(base::Context::Background(), 300ms);
  auto dr = patient.Get(short_ctx, url("/slow"));
  ASSERT_FALSE(dr);
}

TEST_F(ClientTest, ResponseSizeLimit) {
  ClientOptions o;
  o.max_body = 100000;
  Client c(o);
  // The limit is inclusive: a body of exactly 100000 bytes passes.
  EXPECT_EQ(c.Get(base::Context::Background(), url("/big/100000"))->body.size(), 100000u);
  // One byte too many without a declared length, and a length declared far above the limit: the
  // limit has to hold in both cases.
  for (const char* path : {"/big/100001", "/big/300000?length=1"}) {
    auto r = c.Get(base::Context::Background(), url(path));
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().Is(ErrResponseTooLarge)) << r.error().Text();
  }
  // A sink sees the body piece by piece, under the same limit.
  std::size_t total = 0;
  ClientRequest req;
  req.url = url("/big/90000");
  // Each piece is valid to count here; returning an empty Status tells the client to go on.
  req.sink = [&](std::string_view chunk) -> Status {
    total += chunk.size();
    return {};
  };
  auto s = c.Do(base::Context::Background(), req);
  ASSERT_TRUE(s);
  EXPECT_EQ(total, 90000u);
  // With a sink set, the body goes there and is not collected in the answer as well.
  EXPECT_EQ(s->body, "");
}

// With cut_body, going over the limit is no longer an error: the call succeeds with the first
// max_body bytes and truncated set, whether or not the server declared the length.
TEST_F(ClientTest, CutBodyKeepsTheStartOfALongAnswer) {
  ClientOptions o;
  o.max_body = 100000;
  o.cut_body = true;
  Client c(o);
  for (const char* path : {"/big/300000", "/big/300000?length=1"}) {
    auto r = c.Get(base::Context::Background(), url(path));
    ASSERT_TRUE(r) << path << ": " << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 100000u) << path;
    EXPECT_TRUE(r->truncated) << path;
  }
  // A body that just fits loses nothing and must not be flagged, so truncated means that bytes
  // were really dropped.
  auto whole = c.Get(base::Context::Background(), url("/big/100000"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 100000u);
  EXPECT_FALSE(whole->truncated);
}

TEST_F(ClientTest, RedirectPolicies) {
  ClientOptions none = guarded();
  none.redirects = RedirectPolicy::kNone;
  // With kNone the redirect itself is the answer, and Location comes back as the server sent it,
  // not resolved to a full URL.
  auto r = Client(none).Get(base::Context::Background(), url("/to?code=302&url=/ok"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("Location"), "/ok");

  ClientOptions same = guarded();
  same.redirects = RedirectPolicy::kSameHost;
  Client sc(same);
  EXPECT_EQ(sc.Get(base::Context::Background(), url("/to?code=302&url=/ok"))->body, "ok");
  auto away =
      sc.Get(base::Context::Background(), url("/to?code=302&url=" + QueryEscape(other("/echo"))));
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().Is(ErrRedirectRefused)) << away.error().Text();

  ClientOptions follow = guarded();
  // /loop has no end, so the error must come from this limit, and its text names the number.
  follow.max_redirects = 3;
  auto loop = Client(follow).Get(base::Context::Background(), url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().Text(), HasSubstr("stopped after 3 redirects"));
}

TEST_F(ClientTest, WhatARedirectKeeps) {
  Client c(guarded());
  // Returns either the body or the error text as one string, so callers can compare an echo and
  // search for a refusal in the same way.
  auto post = [&](const std::string& target) {
    ClientRequest req;
    req.method = "POST";
    req.url = target;
    req.body = "payload";
    req.headers.Set("Authorization", "Bearer secret");
    req.headers.Set("Cookie", "s=1");
    auto r = c.Do(base::Context::Background(), req);
    return r ? r->body : r.error().Text();
  };
  // On the same host, 303 and 302 turn the POST into a GET and drop the body, while 307 and 308
  // repeat method and body. The credentials survive in all four cases.
  EXPECT_EQ(post(url("/to?code=303&url=/echo")), "GET [] auth=Bearer secret cookie=s=1");
  EXPECT_EQ(post(url("/to?code=302&url=/echo")), "GET [] auth=Bearer secret cookie=s=1");
  EXPECT_EQ(post(url("/to?code=307&url=/echo")), "POST [payload] auth=Bearer secret cookie=s=1");
  EXPECT_EQ(post(url("/to?code=308&url=/echo")), "POST [payload] auth=Bearer secret cookie=s=1");
  // Credentials stay behind when the redirect leads to another host.
  ClientRequest get;
  get.url = url("/to?code=302&url=" + QueryEscape(other("/echo")));
  get.headers.Set("Authorization", "Bearer secret");
  get.headers.Set("Cookie", "s=1");
  auto r = c.Do(base::Context::Background(), get);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "GET [] auth= cookie=");
  // A body sent again by 307 or 308 never goes to another host.
  for (const char* code : {"307", "308"}) {
    // The whole call has to fail here; following the redirect without the body would send a
    // different request from the one the caller made.
    std::string got =
        post(url(std::string("/to?code=") + code + "&url=" + QueryEscape(other("/echo"))));
    EXPECT_NE(got.find("redirect refused"), std::string::npos) << code << ": " << got;
  }
}

TEST_F(ClientTest, OnlyHttpAndNoProxyFromTheEnvironment) {
  Client c(guarded());
  // The client speaks HTTP only, so other schemes fail at the first URL. The redirect below checks
  // that a server cannot lead it to such a scheme later.
  for (const char* bad : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    EXPECT_FALSE(c.Get(base::Context::Background(), bad)) << bad;
  }
  auto refused = c.Get(base::Context::Background(), url("/to?code=302&url=file:///etc/passwd"));
  EXPECT_FALSE(refused);
  // A proxy variable pointing at the decoy is not used.
  ::setenv("http_proxy", decoy().c_str(), 1);
  ::setenv("HTTP_PROXY", decoy().c_str(), 1);
  ::setenv("ALL_PROXY", decoy().c_str(), 1);
  auto r = c.Get(base::Context::Background(), url("/ok"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  // Asserted after the variables are unset, since a failed ASSERT returns at once and would leave
  // them set for the tests that follow.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(decoy_hits_, 0);
}

}  // namespace
}  // namespace wendrix::http
