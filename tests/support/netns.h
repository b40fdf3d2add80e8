// Outbound requests in tests (the address guard refuses loopback): the current test run again
// inside network and mount namespaces of its own, where the documentation addresses
// 203.0.113.7, 203.0.113.8 and 2001:db8::7 sit on the namespace's loopback device and a private
// hosts file names them; and an HTTP receiver that records every request and answers by path.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace wendrix::http {
class Server;
class Request;
class ResponseWriter;
}  // namespace wendrix::http

namespace wendrix::testing {

// In the test process: runs the current test again in namespaces of its own, with hosts as its
// /etc/hosts, waits at most limit for it and reports its verdict; returns false. In that second
// run: returns true, and the test goes on there.
bool InPrivateNetwork(std::string_view hosts = "",
                      std::chrono::seconds limit = std::chrono::minutes(5));
// In the second run: the private hosts file, which a test may rewrite to turn a name to another
// address between two requests.
std::string PrivateHostsFile();

// One request a receiver saw.
struct Seen {
  std::string method, target, host, body;
  http::Headers headers;
};

// An HTTP receiver on one address ("203.0.113.7:0"). It answers by path: "/status/<code>" with
// that status, "/big" with 5 MiB, "/slow" after 13 seconds (unless the client goes away or the
// receiver stops first), "/held" once the test lets held answers go (Let) or after ten minutes,
// "/to" with a redirect to the query's "url" with its "code", "/chain/<n>" with n more redirects,
// anything else 200 "ok".
class Receiver {
 public:
  explicit Receiver(const std::string& addr);
  ~Receiver();
  int Port() const;
  std::string URL(std::string_view host, std::string_view path) const;
  std::vector<Seen> Requests();
  std::size_t Hits();
  std::atomic<int> slow_done{0};  // Slow answers that ran their full time.
  std::atomic<int> slow_now{0};   // Slow requests being held at this moment.
  std::atomic<int> slow_most{0};  // The most slow requests held at once.
  std::atomic<int> held_now{0};   // "/held" requests held at this moment (a client gone counts
                                  // until the receiver notices).
  // From now on "/held" answers at once, and those held answer.
  void Let() { let_ = true; }

 private:
  void serve(http::ResponseWriter& w, http::Request& r);

  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<bool> let_{false};
};

}  // namespace wendrix::testing
