/*
 * Runs a test a second time in its own user, mount and network namespaces, and serves HTTP there
 * on addresses that exist just for that run. The first process starts the second through unshare
 * and judges it by exit code and output; an environment variable tells the second which one it is.
 * Receiver copies a request into a list under its mutex, then picks the answer by path. Held and
 * slow requests are counted in atomics, which a test may read while the handlers run.
 */
#include "support/netns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/exec.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "support/testutil.h"

namespace wendrix::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVar = "WENDRIX_NETNS_CHILD";
constexpr const char* kHostsVar = "WENDRIX_NETNS_HOSTS";

}  // namespace

bool InPrivateNetwork(std::string_view hosts, std::chrono::seconds limit) {
  // An empty value counts as unset, so the caller then starts a second run.
  if (const char* c = std::getenv(kChildVar); c && *c) return true;
  TempDir dir;
  std::string file = dir.Write("hosts", std::string(hosts));
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  char self[4096];
  // readlink writes no terminating zero, so one byte of the buffer is kept back for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find this test program";
    return false;
  }
  self[n] = 0;
  // With sh -c the arguments after the script become $0 and $1, here the test program and its
  // filter. nodad skips duplicate address detection, so the IPv6 address can be bound at once.
  const char* script =
      "set -e; ip link set lo up; ip addr add 203.0.113.7/32 dev lo; "
      "ip addr add 203.0.113.8/32 dev lo; ip -6 addr add 2001:db8::7/128 dev lo nodad; "
      "mount --bind \"$WENDRIX_NETNS_HOSTS\" /etc/hosts; exec \"$0\" --gtest_filter=\"$1\"";
  base::Command cmd;
  cmd.argv = {"unshare", "-rmn", "sh", "-c", script, self, filter};
  cmd.env = base::Env::FromProcess({});
  cmd.env->Set(kChildVar, "1").Set(kHostsVar, file);
  cmd.stderr_to_stdout = true;
  cmd.timeout = limit;
  base::Output out = RunCommand(cmd);
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  // An exit code of 0 alone would also come from a filter that matched no test.
  EXPECT_THAT(out.out, ::testing::HasSubstr("[  PASSED  ] 1 test.")) << out.out;
  return false;
}

std::string PrivateHostsFile() {
  const char* f = std::getenv(kHostsVar);
  return f ? f : "";
}

Receiver::Receiver(const std::string& addr) {
  auto s = http::Server::Listen(addr,
                                [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  EXPECT_TRUE(s) << addr << ": " << s.error().Text();
  if (!s) return;
  srv_ = std::move(*s);
  srv_->Start();
}

Receiver::~Receiver() {
  // Handlers use this object's members, so the server is stopped before they are destroyed.
  if (srv_) srv_->Shutdown(1s);
}

int Receiver::Port() const { return srv_ ? srv_->Port() : 0; }

std::string Receiver::URL(std::string_view host, std::string_view path) const {
  return "http://" + std::string(host) + ":" + std::to_string(Port()) + std::string(path);
}

std::vector<Seen> Receiver::Requests() {
  std::lock_guard l(mu_);
  return seen_;
}

std::size_t Receiver::Hits() {
  std::lock_guard l(mu_);
  return seen_.size();
}

void Receiver::serve(http::ResponseWriter& w, http::Request& r) {
  Seen s{r.Method(), r.RequestURI(), r.Host(), "", r.Header()};
  auto body = r.Body().ReadAll();
  if (body) s.body = *body;
  {
    // Recorded before the answer is chosen, so a request still being held already shows in
    // Requests and Hits.
    std::lock_guard l(mu_);
    seen_.push_back(s);
  }
  const std::string& p = r.Path();
  if (p.starts_with("/status/")) {
    w.WriteHeader(std::stoi(p.substr(8)));
  } else if (p == "/big") {
    std::string chunk(64 << 10, 'x');
    for (int i = 0; i < 80; ++i)  // 5 MiB.
      if (!w.Write(chunk)) return;
  } else if (p == "/slow") {
    // Thirteen seconds unless the client goes away or the server stops first.
    int now = ++slow_now;
    // Raises the maximum without a lock: a failed exchange reloads most, and the loop ends once
    // now is no longer greater.
    for (int most = slow_most.load(); now > most && !slow_most.compare_exchange_weak(most, now);) {
    }
    const base::Context& client = r.Context();
    const base::Context stopping = r.Stopping();
    const auto end = std::chrono::steady_clock::now() + 13s;
    while (!stopping.Done() && std::chrono::steady_clock::now() < end && client.Sleep(50ms)) {
    }
    if (!client.Done() && !stopping.Done()) ++slow_done;
    --slow_now;
    (void)w.Write("late");
  } else if (p == "/held") {
    ++held_now;
    const base::Context& client = r.Context();
    const base::Context stopping = r.Stopping();
    const auto end = std::chrono::steady_clock::now() + 10min;
    while (!let_ && !stopping.Done() && std::chrono::steady_clock::now() < end &&
           client.Sleep(50ms)) {
    }
    --held_now;
    (void)w.Write("held");
  } else if (p == "/to") {
    http::Redirect(w, r, r.Query().Get("url"), std::stoi(r.Query().Get("code")));
  } else if (p.starts_with("/chain/")) {
    // "/chain/2" redirects to "/chain/1", that to "/chain/0", which answers "end".
    int left = std::stoi(p.substr(7));
    if (left > 0) {
      http::Redirect(w, r, "/chain/" + std::to_string(left - 1), 302);
    } else {
      (void)w.Write("end");
    }
  } else {
    (void)w.Write("ok");
  }
}

}  // namespace wendrix::testing
