// A bound on how many of one kind of work run at once (git processes of one kind, for
// example): a counting semaphore whose wait ends with the caller's context or a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace wendrix::base {

class Slots {
 public:
  explicit Slots(std::size_t capacity) : capacity_(capacity) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // A taken slot, given back when the lease ends.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (slots_) slots_->release();
    }

   private:
    friend class Slots;
    explicit Lease(Slots* s) : slots_(s) {}
    Slots* slots_;
  };

  // Takes a slot, waiting for one at most wait; none when none came free in time or the
  // context ended first.
  std::optional<Lease> Acquire(const Context& ctx, std::chrono::milliseconds wait);

  std::size_t capacity() const { return capacity_; }
  std::size_t InUse() const;

 private:
  void release();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t used_ = 0;
};

}  // namespace wendrix::base
