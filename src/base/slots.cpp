#include "base/slots.h"

#include <algorithm>
#include <utility>

namespace wendrix::base {

namespace {

// How often a waiter looks again without being told: a holder may outlive its stall wait.
constexpr auto kLookAgain = std::chrono::milliseconds(250);

std::size_t countOf(const std::map<std::string, std::size_t, std::less<>>& m,
                    std::string_view key) {
  if (key.empty()) return 0;
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

void dropOne(std::map<std::string, std::size_t, std::less<>>& m, const std::string& key) {
  if (key.empty()) return;
  auto it = m.find(key);
  if (it != m.end() && --it->second == 0) m.erase(it);
}

}  // namespace

std::optional<Slots::Lease> Slots::Acquire(const Context& ctx, std::chrono::milliseconds wait,
                                           Claim claim) {
  auto until = Context::Clock::now() + wait;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  const std::string key(claim.key), user(claim.user);
  std::unique_lock lock(mu_);
  if (!key.empty()) ++waiting_[key];
  auto ownRoom = [&] {
    return (key.empty() || countOf(held_, key) < shareNow()) &&
           (user.empty() || claim.user_limit == 0 || countOf(by_user_, user) < claim.user_limit);
  };
  auto free = [&] { return used_ < capacity_ && ownRoom(); };
  bool got = false;
  for (;;) {
    if (free()) {
      got = true;
      break;
    }
    // Only a full pool holds this waiter back: the holder furthest behind makes room.
    if (ownRoom() && cutOne()) continue;
    auto now = Context::Clock::now();
    if (now >= until || ctx.Token().stop_requested()) break;
    cv_.wait_until(lock, ctx.Token(), std::min(until, now + kLookAgain), free);
  }
  dropOne(waiting_, key);
  if (!got) {
    // A waiter that gives up may leave the others a larger share.
    cv_.notify_all();
    return std::nullopt;
  }
  ++used_;
  if (!key.empty()) ++held_[key];
  if (!user.empty()) ++by_user_[user];
  const std::uint64_t id = ++next_id_;
  holders_.emplace(id, Holder{key, user, Clock::now(), 0, false, std::move(claim.cut)});
  return Lease(this, id);
}

void Slots::Lease::Progress(std::size_t bytes) {
  std::lock_guard lock(slots_->mu_);
  auto it = slots_->holders_.find(id_);
  if (it != slots_->holders_.end()) it->second.bytes += bytes;
}

void Slots::Lease::Settled() {
  std::lock_guard lock(slots_->mu_);
  auto it = slots_->holders_.find(id_);
  if (it != slots_->holders_.end()) it->second.settled = true;
}

std::size_t Slots::shareNow() const {
  std::size_t keys = waiting_.size();
  for (const auto& [key, n] : held_) keys += waiting_.count(key) ? 0 : 1;
  return std::min(per_key_, std::max<std::size_t>(1, capacity_ / std::max<std::size_t>(keys, 1)));
}

bool Slots::cutOne() {
  const auto now = Clock::now();
  auto worst = holders_.end();
  double worstRate = 0;
  for (auto it = holders_.begin(); it != holders_.end(); ++it) {
    const Holder& h = it->second;
    if (!h.cut || h.settled || now - h.since < stall_wait_) continue;
    double secs = std::chrono::duration<double>(now - h.since).count();
    double rate = static_cast<double>(h.bytes) / secs;
    if (worst == holders_.end() || rate < worstRate) {
      worst = it;
      worstRate = rate;
    }
  }
  if (worst == holders_.end()) return false;
  worst->second.cut();
  forget(worst);
  return true;
}

void Slots::forget(std::map<std::uint64_t, Holder>::iterator it) {
  --used_;
  dropOne(held_, it->second.key);
  dropOne(by_user_, it->second.user);
  holders_.erase(it);
}

std::size_t Slots::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t Slots::InUse(std::string_view key) const {
  std::lock_guard lock(mu_);
  return countOf(held_, key);
}

std::size_t Slots::InUseBy(std::string_view user) const {
  std::lock_guard lock(mu_);
  return countOf(by_user_, user);
}

void Slots::release(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    // A slot taken away was given back then.
    auto it = holders_.find(id);
    if (it != holders_.end()) forget(it);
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
