/*
 * Keeps the times of passed attempts per key under one mutex, and cuts the host out of a remote
 * address to serve as a key. An attempt first lets the sweep drop idle keys, then prunes its own
 * key before the count is compared.
 */
#include "backup/limiter.h"

#include <algorithm>

#include "http/request.h"

namespace wendrix::backup {

bool updateLimiter::allow(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  sweep(now);
  auto it = at_.find(key);
  if (it == at_.end()) it = at_.emplace(std::string(key), std::vector<Clock::time_point>{}).first;
  auto& times = it->second;
  const Clock::time_point horizon = now - window_;
  // With limit 5 and a 60 s window, passes at 0, 1, 2, 3 and 4 s refuse an attempt at 59 s; at 60
  // s the first has expired and one passes.
  std::erase_if(times, [&](Clock::time_point t) { return t <= horizon; });
  if (static_cast<int>(times.size()) >= limit_) return false;
  times.push_back(now);
  return true;
}

std::size_t updateLimiter::Keys() const {
  std::lock_guard lock(mu_);
  return at_.size();
}

// Expects mu_ to be held: the mutex is not recursive, so locking again here would deadlock.
void updateLimiter::sweep(Clock::time_point now) {
  if (swept_ && now - *swept_ < window_) return;
  swept_ = now;
  const Clock::time_point horizon = now - window_;
  std::erase_if(at_, [&](const auto& entry) {
    return std::all_of(entry.second.begin(), entry.second.end(),
                       [&](Clock::time_point t) { return t <= horizon; });
  });
}

std::string clientIP(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find("]:");
    if (close == std::string_view::npos || addr.find(']') != close) return std::string(addr);
    std::string_view port = addr.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return std::string(addr);
    return std::string(addr.substr(1, close - 1));
  }
  auto colon = addr.find(':');
  // A second colon means a bare IPv6 address such as "::1", which has no port to cut.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
    return std::string(addr);
  return std::string(addr.substr(0, colon));
}

std::string clientIP(const http::Request& r) { return clientIP(r.RemoteAddr()); }

}  // namespace wendrix::backup
