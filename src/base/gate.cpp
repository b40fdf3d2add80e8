/*
 * Queues callers for a limited number of places and a budget of units. Enter joins the line with a
 * round, waits until pick has named it in up_ and both limits allow it, then returns a Pass whose
 * end calls leave. One mutex guards the line and the counts. The gate must outlive its passes,
 * which point back to it.
 */
#include "base/gate.h"

#include <algorithm>
#include <utility>

namespace wendrix::base {

// The source is emptied, so the place and units are given back once, by the new owner.
Gate::Pass::Pass(Pass&& o) noexcept
    : gate_(std::exchange(o.gate_, nullptr)),
      units_(std::exchange(o.units_, 0)),
      place_(std::exchange(o.place_, false)) {}

Gate::Pass& Gate::Pass::operator=(Pass&& o) noexcept {
  if (this != &o) {
    end();
    gate_ = std::exchange(o.gate_, nullptr);
    units_ = std::exchange(o.units_, 0);
    place_ = std::exchange(o.place_, false);
  }
  return *this;
}

Gate::Pass::~Pass() { end(); }

void Gate::Pass::LeavePlace() {
  // Returns no units; clearing place_ then keeps end() from returning the place twice.
  if (gate_ && place_) gate_->leave(true, 0);
  place_ = false;
}

void Gate::Pass::end() {
  if (gate_) gate_->leave(place_, units_);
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
  std::uint64_t round = round_;
  // With round_ at 0, a share's callers get rounds 0, 1 and 2; another share's first then gets 0
  // and passes the last two.
  if (auto it = last_.find(share); it != last_.end()) round = std::max(round, it->second + 1);
  last_.insert_or_assign(std::string(share), round);
  auto me = line_.insert(line_.end(), Waiter{id, round});
  pick();
  const bool got = cv_.wait_until(lock, ctx.Token(), until, [&] {
    return up_ == id && running_ < places_ && held_ + units <= budget_;
  });
  line_.erase(me);
  if (got) {
    ++running_;
    held_ += units;
    // The lowest round waiting was this one: the shares whose latest caller's round is behind it
    // start their next caller at it anyway.
    round_ = std::max(round_, round);
    // Without this, last_ would grow with each new share name.
    std::erase_if(last_, [&](const auto& share_round) { return share_round.second < round_; });
  }
  pick();
  // Whoever stood behind this caller may go now, in or out.
  cv_.notify_all();
  if (!got) return std::nullopt;
  return Pass(this, units);
}

void Gate::pick() {
  up_ = 0;
  std::uint64_t lowest = 0;
  for (const Waiter& w : line_) {
    // The strict comparison keeps the earliest caller among equal rounds.
    if (up_ == 0 || w.round < lowest) {
      up_ = w.id;
      lowest = w.round;
    }
    if (lowest == round_) break;  // No waiter's round is below the turns given.
  }
}

void Gate::leave(bool place, std::int64_t units) {
  {
    std::lock_guard lock(mu_);
    if (place) --running_;
    held_ -= units;
  }
  // All are woken because only the waiter named in up_ can proceed, and notify_one might wake
  // another.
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
