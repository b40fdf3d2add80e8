// Turns at a costly kind of work (picture decodes, large git reads): at most a number of places
// are taken at once and at most a budget of units (bytes) is held. Each caller names the share
// it belongs to (a client network; every caller of no share is in one share), and turns go round
// the shares: a caller's round is one past the round of its share's caller before it (but never
// behind the round of the turns given now), and the lowest round goes first, the earliest caller
// of it first. So a share's second caller comes after every other share's first, and within one
// share callers go in the order they came. A caller waits at most the gate's wait, and leaves the
// line as soon as its context ends, so a burst queues instead of running side by side and is
// refused only when it waited too long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace wendrix::base {

class Gate {
 public:
  Gate(std::size_t places, std::int64_t budget, std::chrono::milliseconds wait);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A place and units of the budget, given back when the pass ends (an empty pass holds none).
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& o) noexcept;
    Pass& operator=(Pass&& o) noexcept;
    ~Pass();
    std::int64_t units() const { return units_; }
    // The work that needed the place is done: the place goes back now, the units when the pass
    // ends.
    void LeavePlace();

   private:
    friend class Gate;
    Pass(Gate* g, std::int64_t units) : gate_(g), units_(units), place_(true) {}
    void end();
    Gate* gate_ = nullptr;
    std::int64_t units_ = 0;
    bool place_ = false;
  };

  // A place and the units once the caller's turn has come (no caller of a lower round, nor an
  // earlier one of its round, waits) and both are free. None when no turn came within the wait
  // or the context ended first (the context tells which); units beyond the whole budget never
  // fit and get none at once.
  std::optional<Pass> Enter(const Context& ctx, std::int64_t units = 0,
                            std::string_view share = {});

  std::size_t Places() const { return places_; }
  std::int64_t Budget() const { return budget_; }
  std::chrono::milliseconds Wait() const { return wait_; }
  std::size_t Running() const;  // Places taken.
  std::int64_t Held() const;    // Units counted.
  std::size_t Waiting() const;  // Callers in line.

 private:
  struct Waiter {
    std::uint64_t id;
    std::uint64_t round;
  };
  void leave(bool place, std::int64_t units);
  // Chooses the waiter whose turn is next (up_); called whenever the line changes. Guarded by
  // mu_.
  void pick();

  const std::size_t places_;
  const std::int64_t budget_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t running_ = 0;        // Guarded by mu_.
  std::int64_t held_ = 0;          // Guarded by mu_.
  std::list<Waiter> line_;  // Callers waiting, first come first; guarded by mu_.
  std::uint64_t next_ = 0;  // The id of the latest caller; guarded by mu_.
  std::uint64_t up_ = 0;    // The id of the waiter whose turn is next (0: none); mu_.
  std::uint64_t round_ = 0;  // The round of the latest turn given; guarded by mu_.
  // The round of each share's latest caller, for the shares whose round is not behind round_;
  // guarded by mu_.
  std::map<std::string, std::uint64_t, std::less<>> last_;
};

}  // namespace wendrix::base
