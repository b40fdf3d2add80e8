// A bound on how many of one kind of work run at once (git processes of one kind, for
// example): a counting semaphore whose wait ends with the caller's context or a time limit,
// with a fair share per key (a client address), so that one client cannot take every slot.
// Also the throttle that lets a flood of one refusal write one log line per interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace wendrix::base {

class Slots {
 public:
  // per_key: how many slots one key may hold at once; 0 means the whole capacity.
  explicit Slots(std::size_t capacity, std::size_t per_key = 0)
      : capacity_(capacity), per_key_(per_key == 0 ? capacity : per_key) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // A taken slot, given back when the lease ends.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)), key_(std::move(o.key_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (slots_) slots_->release(key_);
    }

   private:
    friend class Slots;
    Lease(Slots* s, std::string key) : slots_(s), key_(std::move(key)) {}
    Slots* slots_;
    std::string key_;
  };

  // Takes a slot, waiting for one at most wait; none when none came free in time or the
  // context ended first. A key (the client's address) that already holds its share waits
  // like a full pool, while other keys may still take the free slots; an empty key counts
  // against the capacity only.
  std::optional<Lease> Acquire(const Context& ctx, std::chrono::milliseconds wait,
                               std::string_view key = {});

  std::size_t capacity() const { return capacity_; }
  std::size_t share() const { return per_key_; }
  std::size_t InUse() const;
  std::size_t InUse(std::string_view key) const;

 private:
  void release(const std::string& key);

  const std::size_t capacity_;
  const std::size_t per_key_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t used_ = 0;
  std::map<std::string, std::size_t, std::less<>> held_;  // Slots per non-empty key.
};

// The share of a pool that one client address may hold: a quarter, at least one. Four
// addresses at their share fill the pool; one address alone never does.
std::size_t FairShare(std::size_t capacity);

// Lets one report of a repeated event through per interval and counts the others, so that a
// flood of refusals writes one log line per interval instead of one per request. Safe from
// any thread.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(Clock::duration every) : every_(every) {}

  // Whether this event is to be reported now: the first one, and the first after every has
  // passed since the last report. held (when given) receives how many events were held back
  // since that report.
  bool Pass(Clock::time_point now, std::size_t* held = nullptr);
  bool Pass(std::size_t* held = nullptr) { return Pass(Clock::now(), held); }

 private:
  const Clock::duration every_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_;  // Guarded by mu_.
  std::size_t held_ = 0;                   // Guarded by mu_.
};

}  // namespace wendrix::base
