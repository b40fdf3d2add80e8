// A bound on how many of one kind of work run at once (git processes of one kind, for
// example): a counting semaphore whose wait ends with the caller's context or a time limit,
// with a fair share per key (a client network) and a bound per user, so that one client cannot
// take every slot, and holders that fall behind (their input, or their client taking the
// answer) give their slot to a waiter.
// Also the throttle that lets a flood of one refusal write one log line per interval.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  using Clock = std::chrono::steady_clock;

  // per_key: how many slots one key may hold at once at most; 0 means the whole capacity. While
  // several keys hold or wait for slots, each may hold an equal part of the capacity (at least
  // one), so every key that waits gets room. stall_wait: how long a holder that may be cut
  // keeps its slot before a waiter may take it (see Claim::cut). client_wait: how long one
  // write of a holder whose input is complete must have waited on its client before that
  // holder counts as held back by its client (see Lease::Writing). silent_limit: how many
  // holders that may be cut and whose client has sent nothing for stall_wait may keep their
  // slots, over all keys together; 0: no bound of its own (see Sweep).
  explicit Slots(std::size_t capacity, std::size_t per_key = 0,
                 std::chrono::milliseconds stall_wait = std::chrono::seconds(5),
                 std::chrono::milliseconds client_wait = std::chrono::seconds(1),
                 std::size_t silent_limit = 0)
      : capacity_(capacity),
        per_key_(per_key == 0 ? capacity : per_key),
        stall_wait_(stall_wait),
        client_wait_(client_wait),
        silent_limit_(silent_limit) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Who asks for a slot.
  struct Claim {
    std::string_view key;        // The client's network; empty: counts against the capacity only.
    std::string_view user;       // The signed-in user; empty: none.
    std::size_t user_limit = 0;  // Slots the user may hold at once; 0: no bound of its own.
    // Ends the holder's work when a waiter takes its slot away; absent: the slot is never taken.
    // It runs under the pool's lock, so it only signals (kills a process) and never waits.
    std::function<void()> cut;
    // When set, wait (Acquire's) is how long the claim waits while no slot that could serve it
    // comes free (a holder of its key or user leaves while their bound holds it back, or any
    // holder while the pool is full): each such one starts the wait anew, up to longest in all.
    // Zero: the wait is the whole wait.
    std::chrono::milliseconds longest{0};
    // The holder's work speaks first and its client answers (git over SSH): it waits on its
    // client only from Lease::Asked on, and may be cut only from then.
    bool asks_later = false;
  };

  // A taken slot, given back when the lease ends.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)), id_(o.id_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (slots_) slots_->release(id_);
    }
    // The holder's input moved on by bytes. Of the holders that may be cut, the one with the
    // least input per second of holding goes first.
    void Progress(std::size_t bytes);
    // The holder's input is complete: from now on it works for its client, and is cut only
    // while that client falls behind in taking the answer (Writing).
    void Settled();
    // The holder's work has spoken to its client (see Claim::asks_later): its time of holding
    // counts from now.
    void Asked();
    // A write of the answer to the holder's client begins; Wrote ends it with the bytes the
    // client took. A holder whose input is complete and whose write has waited client_wait on
    // its client counts as held back by it, judged by what its client took over the last
    // kRecentSeconds; one that never reports its writes is never cut after Settled.
    void Writing();
    void Wrote(std::size_t bytes);

   private:
    friend class Slots;
    Lease(Slots* s, std::uint64_t id) : slots_(s), id_(id) {}
    Slots* slots_;
    std::uint64_t id_;
  };

  // Takes a slot, waiting for one at most wait; none when none came free in time or the
  // context ended first. A key (the client's network) that already holds its share, or a user
  // at its limit, waits like a full pool, while other keys may still take the free slots. A
  // waiter that only a full pool holds back takes the slot of the holder furthest behind: of
  // those that may be cut and have held their slot for stall_wait with their input still
  // coming, the one with the least input per second, whatever its key. A waiter held back by
  // its key's share or its user's limit takes the slot of a silent holder (one that may be cut
  // and whose client has sent nothing for stall_wait) of that key or user, the oldest first.
  std::optional<Lease> Acquire(const Context& ctx, std::chrono::milliseconds wait, Claim claim);
  std::optional<Lease> Acquire(const Context& ctx, std::chrono::milliseconds wait,
                               std::string_view key = {}) {
    return Acquire(ctx, wait, Claim{key, {}, 0, {}});
  }

  // Holds the bound on silent holders: past silent_limit of them, over all keys, the oldest
  // lose their slots. Acquire and every waiter's look do it too; holders call it now and then,
  // so that the bound holds while nobody asks for a slot.
  void Sweep();

  std::size_t capacity() const { return capacity_; }
  std::size_t share() const { return per_key_; }
  std::size_t InUse() const;
  std::size_t InUse(std::string_view key) const;
  std::size_t InUseBy(std::string_view user) const;

  // The span over which a client's taking of the answer is judged.
  static constexpr std::size_t kRecentSeconds = 10;

 private:
  struct Holder {
    std::string key, user;
    Clock::time_point since;
    std::size_t bytes = 0;  // Input so far.
    bool settled = false;
    std::function<void()> cut;
    bool asked = true;
    // Since when the write under way has waited on the client; none between writes.
    std::optional<Clock::time_point> writing;
    // Bytes the client took in each of the last kRecentSeconds whole seconds of the clock
    // (a ring indexed by the second), up to and including the second `second`.
    std::array<std::size_t, kRecentSeconds> taken{};
    std::int64_t second = 0;
  };
  void release(std::uint64_t id);
  void forget(std::map<std::uint64_t, Holder>::iterator it);  // Under mu_.
  std::size_t shareNow() const;                               // Under mu_.
  bool cutOne();                                              // Under mu_.
  bool silent(const Holder& h, Clock::time_point now) const;  // Under mu_.
  // The oldest silent holder whose key and user match those given (empty: any); under mu_.
  bool cutSilent(std::string_view key, std::string_view user);
  bool sweep();  // Under mu_; whether a holder lost its slot.

  const std::size_t capacity_;
  const std::size_t per_key_;
  const std::chrono::milliseconds stall_wait_;
  const std::chrono::milliseconds client_wait_;
  const std::size_t silent_limit_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t used_ = 0;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Holder> holders_;
  std::map<std::string, std::size_t, std::less<>> held_;     // Slots per non-empty key.
  std::map<std::string, std::size_t, std::less<>> by_user_;  // Slots per non-empty user.
  std::map<std::string, std::size_t, std::less<>> waiting_;  // Waiters per non-empty key.
  std::map<std::string, std::size_t, std::less<>> waiting_users_;  // Waiters per non-empty user.
  // Holders gone (released or cut): all of them, and those of each key and user that has a
  // waiter, for the waits that start anew.
  std::size_t freed_ = 0;
  std::map<std::string, std::size_t, std::less<>> freed_keys_, freed_users_;
};

// The most of a pool that one client network may hold: a quarter, at least one. One network
// alone never fills the pool.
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
