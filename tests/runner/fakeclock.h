// A clock for runner tests that moves only when the test advances it: the jobs' stamps read
// it, their time limits fire when it passes them, and waits on it end when it has moved far
// enough (or their context ends).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "runner/clock.h"

namespace wendrix::runner::testing {

class FakeClock final : public ::wendrix::runner::Clock {
 public:
  // A whole second, so stamps of whole seconds show the same moment.
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000)))
      : now_(start) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  Limit Arm(const base::Context& parent, std::chrono::nanoseconds d) override {
    auto [ctx, cancel] = base::WithCancel(parent);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    std::int64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++nextID_;
      timers_[id] = timer{now_ + std::chrono::duration_cast<TimePoint::duration>(d), cancel, fired};
    }
    cv_.notify_all();
    auto release = [this, id, cancel] {
      {
        std::lock_guard lock(mu_);
        timers_.erase(id);
      }
      cancel();
    };
    return Limit{ctx, release, [fired] { return fired->load(); }};
  }

  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    auto until = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
    ++sleepers_;
    cv_.notify_all();
    // The context's end is seen within a few milliseconds; the clock's moves at once.
    while (now_ < until && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    --sleepers_;
    return !ctx.Done();
  }

  // Moves the clock on; every limit it passes fires.
  void Advance(std::chrono::nanoseconds d) {
    std::vector<timer> due;
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.at <= now_) {
          due.push_back(it->second);
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : due) {
      t.fired->store(true);
      t.cancel();
    }
    cv_.notify_all();
  }

  // Limits armed and not yet fired or released.
  std::size_t Armed() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }
  // Callers waiting in Sleep now.
  int Sleepers() {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

 private:
  struct timer {
    TimePoint at;
    base::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> fired;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  std::int64_t nextID_ = 0;
  std::map<std::int64_t, timer> timers_;
  int sleepers_ = 0;
};

}  // namespace wendrix::runner::testing
