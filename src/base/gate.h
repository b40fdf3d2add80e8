// Turns at a costly kind of work (picture decodes, large git reads): at most a number of places
// are taken at once and at most a budget of units (bytes) is held. Each caller names the share
// it belongs to (a client network; all callers of one share without one), and turns go round
// the shares: the next turn is the waiter whose share holds and waits for the fewest places
// ahead of it, the earliest of those, so a share's second turn comes after every other share's
// first. Within one share, and among callers of no share, turns go in the order they came. A
// caller waits at most the gate's wait, and leaves the line as soon as its context ends, so a
// burst queues instead of running side by side and is refused only when it waited too long.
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
    Pass(Gate* g, std::int64_t units, std::string share)
        : gate_(g), units_(units), place_(true), share_(std::move(share)) {}
    void end();
    Gate* gate_ = nullptr;
    std::int64_t units_ = 0;
    bool place_ = false;
    std::string share_;
  };

  // A place and the units once it is this caller's turn (every earlier caller of its share
  // served, and no other share's waiter ahead by the round) and both are free. None when no
  // turn came within the wait or the context ended first (the context tells which); units
  // beyond the whole budget never fit and get none at once.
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
    std::string share;
  };
  void leave(bool place, std::int64_t units, const std::string& share);
  // Chooses the waiter whose turn is next (up_); called whenever the line or the places held
  // change. Guarded by mu_.
  void pick();

  const std::size_t places_;
  const std::int64_t budget_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t running_ = 0;        // Guarded by mu_.
  std::int64_t held_ = 0;          // Guarded by mu_.
  std::list<Waiter> line_;  // Callers waiting, first come first; guarded by mu_.
  std::map<std::string, std::size_t, std::less<>> holding_;  // Places held by share; mu_.
  std::uint64_t next_ = 0;  // The id of the next caller; guarded by mu_.
  std::uint64_t up_ = 0;    // The id of the waiter whose turn is next (0: none); mu_.
};

}  // namespace wendrix::base
