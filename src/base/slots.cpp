#include "base/slots.h"

#include <algorithm>
#include <utility>

namespace wendrix::base {

std::optional<Slots::Lease> Slots::Acquire(const Context& ctx, std::chrono::milliseconds wait,
                                           std::string_view key) {
  auto until = Context::Clock::now() + wait;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  std::unique_lock lock(mu_);
  auto held = [&]() -> std::size_t {
    if (key.empty()) return 0;
    auto it = held_.find(key);
    return it == held_.end() ? 0 : it->second;
  };
  bool got = cv_.wait_until(lock, ctx.Token(), until, [&] {
    return used_ < capacity_ && (key.empty() || held() < per_key_);
  });
  if (!got) return std::nullopt;
  ++used_;
  if (!key.empty()) ++held_[std::string(key)];
  return Lease(this, std::string(key));
}

std::size_t Slots::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t Slots::InUse(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

void Slots::release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    --used_;
    if (!key.empty()) {
      auto it = held_.find(key);
      if (it != held_.end() && --it->second == 0) held_.erase(it);
    }
  }
  // Every waiter looks again: the first in line may be a key still at its share while one
  // behind it may take the slot.
  cv_.notify_all();
}

std::size_t FairShare(std::size_t capacity) { return std::max<std::size_t>(1, capacity / 4); }

bool Throttle::Pass(Clock::time_point now, std::size_t* held) {
  std::lock_guard lock(mu_);
  if (last_ && now - *last_ < every_) {
    ++held_;
    return false;
  }
  last_ = now;
  if (held) *held = held_;
  held_ = 0;
  return true;
}

}  // namespace wendrix::base
