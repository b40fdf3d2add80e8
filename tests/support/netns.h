// Outbound requests in tests: the outbound address guard refuses loopback, so a test that
// needs a real receiver of webhooks runs again inside network and mount namespaces of its own
// (unshare), where receivers listen on documentation addresses that exist only there, and
// loopback is that namespace's own. HookReceiver records every request it gets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/headers.h"

namespace wendrix::http {
class Server;
}

namespace wendrix::testing {

// The documentation address the namespace's loopback device carries.
inline constexpr const char* kReceiverAddress = "203.0.113.7";

// In the test process: runs the current test again in namespaces of its own, with loopback up
// and kReceiverAddress on it, and reports that run's verdict; returns false. In that second
// run: returns true, and the test goes on.
bool InPrivateNetwork();

// One request a receiver got.
struct Received {
  std::string method, target, body;
  http::Headers headers;
};

// An HTTP receiver on kReceiverAddress and a port of its own, answering 200 "ok".
class HookReceiver {
 public:
  HookReceiver();
  ~HookReceiver();
  // "http://203.0.113.7:port" and the path.
  std::string URL(const std::string& path) const;
  std::vector<Received> Requests();
  std::size_t Count();

 private:
  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::vector<Received> seen_;  // Guarded by mu_.
};

}  // namespace wendrix::testing
