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

// A waiter of key leaves: the counts kept for the waiters of key go with the last one.
void leaveWaiting(std::map<std::string, std::size_t, std::less<>>& waiting,
                  std::map<std::string, std::size_t, std::less<>>& freed, const std::string& key) {
  dropOne(waiting, key);
  if (!key.empty() && !waiting.contains(key)) freed.erase(key);
}

std::int64_t secondOf(Slots::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Moves a holder's ring of taken bytes on to the second of now, emptying the seconds passed.
template <class Ring>
void advance(Ring& taken, std::int64_t& second, Slots::Clock::time_point now) {
  const std::int64_t to = secondOf(now);
  const auto n = static_cast<std::int64_t>(taken.size());
  for (std::int64_t s = std::max(second + 1, to - n + 1); s <= to; ++s) taken[s % n] = 0;
  second = std::max(second, to);
}

// Seconds, at least a millisecond's worth, so that a rate never divides by zero.
double secondsOf(Slots::Clock::duration d) {
  return std::max(std::chrono::duration<double>(d).count(), 0.001);
}

}  // namespace

std::optional<Slots::Lease> Slots::Acquire(const Context& ctx, std::chrono::milliseconds wait,
                                           Claim claim) {
  const auto start = Context::Clock::now();
  auto last = start + std::max(wait, claim.longest);  // The end of the whole wait.
  if (auto d = ctx.Deadline(); d && *d < last) last = *d;
  auto until = std::min(start + wait, last);
  const std::string key(claim.key), user(claim.user);
  std::unique_lock lock(mu_);
  if (!key.empty()) ++waiting_[key];
  if (!user.empty()) ++waiting_users_[user];
  const bool renews = claim.longest.count() > 0;
  std::size_t seenAll = freed_, seenKey = countOf(freed_keys_, key),
              seenUser = countOf(freed_users_, user);
  auto keyFull = [&] { return !key.empty() && countOf(held_, key) >= shareNow(); };
  auto userFull = [&] {
    return !user.empty() && claim.user_limit != 0 && countOf(by_user_, user) >= claim.user_limit;
  };
  auto ownRoom = [&] { return !keyFull() && !userFull(); };
  auto free = [&] { return used_ < capacity_ && ownRoom(); };
  bool got = false;
  for (;;) {
    if (sweep()) cv_.notify_all();
    if (free()) {
      got = true;
      break;
    }
    // Only a full pool holds this waiter back: the holder furthest behind makes room.
    if (ownRoom() && cutOne()) continue;
    // Its key's share or its user's limit holds it back: a silent holder of that key or user
    // makes room, and the counts stay within both.
    if (!ownRoom() && cutSilent(keyFull() ? key : "", userFull() ? user : "")) continue;
    auto now = Context::Clock::now();
    if (renews) {
      // A slot that could have served it came free (and went to another): the queue moves.
      const std::size_t all = freed_, ofKey = countOf(freed_keys_, key),
                        ofUser = countOf(freed_users_, user);
      if ((used_ >= capacity_ && all != seenAll) || (keyFull() && ofKey != seenKey) ||
          (userFull() && ofUser != seenUser))
        until = std::min(now + wait, last);
      seenAll = all, seenKey = ofKey, seenUser = ofUser;
    }
    if (now >= until || ctx.Token().stop_requested()) break;
    cv_.wait_until(lock, ctx.Token(), std::min(until, now + kLookAgain), free);
  }
  leaveWaiting(waiting_, freed_keys_, key);
  leaveWaiting(waiting_users_, freed_users_, user);
  if (!got) {
    // A waiter that gives up may leave the others a larger share.
    cv_.notify_all();
    return std::nullopt;
  }
  ++used_;
  if (!key.empty()) ++held_[key];
  if (!user.empty()) ++by_user_[user];
  const std::uint64_t id = ++next_id_;
  Holder h{key, user, Clock::now(), 0, false, std::move(claim.cut), !claim.asks_later};
  h.second = secondOf(h.since);
  holders_.emplace(id, std::move(h));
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

void Slots::Lease::Asked() {
  std::lock_guard lock(slots_->mu_);
  auto it = slots_->holders_.find(id_);
  if (it == slots_->holders_.end() || it->second.asked) return;
  it->second.asked = true;
  it->second.since = Clock::now();
}

void Slots::Lease::Writing() {
  std::lock_guard lock(slots_->mu_);
  auto it = slots_->holders_.find(id_);
  if (it != slots_->holders_.end()) it->second.writing = Clock::now();
}

void Slots::Lease::Wrote(std::size_t bytes) {
  std::lock_guard lock(slots_->mu_);
  auto it = slots_->holders_.find(id_);
  if (it == slots_->holders_.end()) return;
  Holder& h = it->second;
  h.writing.reset();
  const auto now = Clock::now();
  advance(h.taken, h.second, now);
  h.taken[static_cast<std::size_t>(h.second) % h.taken.size()] += bytes;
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
    Holder& h = it->second;
    if (!h.cut || !h.asked || now - h.since < stall_wait_) continue;
    double rate;
    if (!h.settled) {
      rate = static_cast<double>(h.bytes) / secondsOf(now - h.since);
    } else if (h.writing && now - *h.writing >= client_wait_) {
      // Its input is complete and its client holds the answer up: judged by what that client
      // took lately, so a client that read fast once and then stopped is behind now.
      advance(h.taken, h.second, now);
      std::size_t recent = 0;
      for (std::size_t n : h.taken) recent += n;
      const auto window =
          std::min<Clock::duration>(now - h.since, std::chrono::seconds(kRecentSeconds));
      rate = static_cast<double>(recent) / secondsOf(window);
    } else {
      continue;
    }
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

bool Slots::silent(const Holder& h, Clock::time_point now) const {
  return h.cut && h.asked && !h.settled && h.bytes == 0 && now - h.since >= stall_wait_;
}

bool Slots::cutSilent(std::string_view key, std::string_view user) {
  const auto now = Clock::now();
  // Holders are kept in the order they came: the first one that matches is the oldest.
  for (auto it = holders_.begin(); it != holders_.end(); ++it) {
    const Holder& h = it->second;
    if (!silent(h, now) || (!key.empty() && h.key != key) || (!user.empty() && h.user != user))
      continue;
    it->second.cut();
    forget(it);
    return true;
  }
  return false;
}

bool Slots::sweep() {
  if (silent_limit_ == 0) return false;
  const auto now = Clock::now();
  std::size_t count = 0;
  for (const auto& [id, h] : holders_) count += silent(h, now) ? 1 : 0;
  bool cut = false;
  for (; count > silent_limit_; --count) cut = cutSilent({}, {}) || cut;
  return cut;
}

void Slots::Sweep() {
  bool cut;
  {
    std::lock_guard lock(mu_);
    cut = sweep();
  }
  if (cut) cv_.notify_all();
}

void Slots::forget(std::map<std::uint64_t, Holder>::iterator it) {
  ++freed_;
  if (const std::string& k = it->second.key; !k.empty() && waiting_.contains(k)) ++freed_keys_[k];
  if (const std::string& u = it->second.user; !u.empty() && waiting_users_.contains(u))
    ++freed_users_[u];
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
