// Limits how often one client may try a guarded entrance: a sliding window of attempts per
// key (a client address). The backup endpoints count failed key checks with one instance, the
// self-update endpoint its requests with another. Also the client address such limits are
// keyed by. Uses http (the request).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix::http {
class Request;
}

namespace wendrix::backup {

class updateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // At most limit attempts per key pass within any window.
  explicit updateLimiter(int limit = 5, Clock::duration window = std::chrono::seconds(60))
      : limit_(limit), window_(window) {}
  updateLimiter(const updateLimiter&) = delete;
  updateLimiter& operator=(const updateLimiter&) = delete;

  // Whether the attempt at now passes; a passing attempt is counted, a refused one is not (so
  // refusals do not extend the wait). Only attempts strictly after now - window count.
  bool allow(std::string_view key, Clock::time_point now);

  // The keys held; those whose attempts all lie outside the window are dropped at most once
  // per window, so the table holds only the clients of the recent past.
  std::size_t Keys() const;

 private:
  void sweep(Clock::time_point now);

  const int limit_;
  const Clock::duration window_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Clock::time_point>, std::less<>> at_;
  std::optional<Clock::time_point> swept_;  // The last sweep.
};

// The host part of a remote address ("[::1]:5000" gives "::1"); the whole text when it cannot
// be split into host and port.
std::string clientIP(std::string_view remote_addr);
// clientIP of the request's remote address (which the middleware already set from trusted
// forwarding headers).
std::string clientIP(const http::Request& r);

}  // namespace wendrix::backup
