// The time as the built-in runner reads it: the start and finish stamps of its jobs, the time
// limit of each job and the shutdown's wait for do-not-interrupt jobs. The real clock serves
// unless a caller (a test) puts one of its own in its place. Uses base.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"

namespace wendrix::runner {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // A job's armed time limit: a child of the job's context that ends once the limit has
  // passed on the clock, whether it did, and the release that frees the child.
  struct Limit {
    base::Context ctx;
    base::CancelFunc release;
    std::function<bool()> passed;
  };

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Arms a limit of d (above zero) under the context.
  virtual Limit Arm(const base::Context& parent, std::chrono::nanoseconds d) = 0;
  // Waits d on the clock, or until the context ends; false when the context ended first.
  virtual bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The system clock, with limits as context deadlines; one shared value.
Clock& RealClock();

// A clock that never steps, for schedules that count intervals: its Now is the monotonic time
// in the system clock's type, so only differences of its readings mean anything; limits and
// waits as RealClock's. One shared value.
Clock& SteadyClock();

}  // namespace wendrix::runner
