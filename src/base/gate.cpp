#include "base/gate.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace wendrix::base {

Gate::Pass::Pass(Pass&& o) noexcept
    : gate_(std::exchange(o.gate_, nullptr)),
      units_(std::exchange(o.units_, 0)),
      place_(std::exchange(o.place_, false)),
      share_(std::move(o.share_)) {}

Gate::Pass& Gate::Pass::operator=(Pass&& o) noexcept {
  if (this != &o) {
    end();
    gate_ = std::exchange(o.gate_, nullptr);
    units_ = std::exchange(o.units_, 0);
    place_ = std::exchange(o.place_, false);
    share_ = std::move(o.share_);
  }
  return *this;
}

Gate::Pass::~Pass() { end(); }

void Gate::Pass::LeavePlace() {
  if (gate_ && place_) gate_->leave(true, 0, share_);
  place_ = false;
}

void Gate::Pass::end() {
  if (gate_) gate_->leave(place_, units_, share_);
  gate_ = nullptr;
  units_ = 0;
  place_ = false;
}

Gate::Gate(std::size_t places, std::int64_t budget, std::chrono::milliseconds wait)
    : places_(std::max<std::size_t>(1, places)), budget_(budget), wait_(wait) {}

std::optional<Gate::Pass> Gate::Enter(const Context& ctx, std::int64_t units,
                                      std::string_view share) {
  if (units > budget_) return std::nullopt;
  auto until = Context::Clock::now() + wait_;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  std::unique_lock lock(mu_);
  const std::uint64_t id = ++next_;
  auto me = line_.insert(line_.end(), Waiter{id, std::string(share)});
  pick();
  const bool got = cv_.wait_until(lock, ctx.Token(), until, [&] {
    return up_ == id && running_ < places_ && held_ + units <= budget_;
  });
  std::string mine = std::move(me->share);
  line_.erase(me);
  if (got) {
    ++running_;
    held_ += units;
    ++holding_[mine];
  }
  pick();
  // Whoever stood behind this caller may go now, in or out.
  cv_.notify_all();
  if (!got) return std::nullopt;
  return Pass(this, units, std::move(mine));
}

void Gate::pick() {
  // A waiter's round: the places its share holds, and its share's waiters ahead of it.
  std::map<std::string_view, std::size_t> ahead;
  std::size_t best = std::numeric_limits<std::size_t>::max();
  up_ = 0;
  for (const Waiter& w : line_) {
    std::size_t& mine = ahead[w.share];
    std::size_t round = mine++;
    if (auto it = holding_.find(w.share); it != holding_.end()) round += it->second;
    if (round < best) {
      best = round;
      up_ = w.id;
    }
    if (best == 0) break;  // No later waiter comes before a round of 0.
  }
}

void Gate::leave(bool place, std::int64_t units, const std::string& share) {
  {
    std::lock_guard lock(mu_);
    if (place) {
      --running_;
      if (auto it = holding_.find(share); it != holding_.end() && --it->second == 0)
        holding_.erase(it);
    }
    held_ -= units;
    pick();
  }
  cv_.notify_all();
}

std::size_t Gate::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::int64_t Gate::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t Gate::Waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

}  // namespace wendrix::base
