#include "base/slots.h"

#include <utility>

namespace wendrix::base {

std::optional<Slots::Lease> Slots::Acquire(const Context& ctx, std::chrono::milliseconds wait) {
  auto until = Context::Clock::now() + wait;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  std::unique_lock lock(mu_);
  bool got = cv_.wait_until(lock, ctx.Token(), until, [&] { return used_ < capacity_; });
  if (!got) return std::nullopt;
  ++used_;
  return Lease(this);
}

std::size_t Slots::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

void Slots::release() {
  {
    std::lock_guard lock(mu_);
    --used_;
  }
  cv_.notify_one();
}

}  // namespace wendrix::base
