// The real clock: the system clock for stamps, the context's own deadline for time limits.
#include "runner/clock.h"

namespace wendrix::runner {

namespace {

class realClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }

  Limit Arm(const base::Context& parent, std::chrono::nanoseconds d) override {
    auto [ctx, release] = base::WithTimeout(parent, d);
    // Past its deadline, and not ended by the release or the parent first.
    auto passed = [ctx] {
      auto err = ctx.Err();
      return !err && err.error().Is(base::ErrDeadlineExceeded);
    };
    return Limit{ctx, release, passed};
  }

  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override { return ctx.Sleep(d); }
};

class steadyClock final : public Clock {
 public:
  TimePoint Now() override {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::steady_clock::now().time_since_epoch()));
  }
  Limit Arm(const base::Context& parent, std::chrono::nanoseconds d) override {
    return RealClock().Arm(parent, d);
  }
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override { return ctx.Sleep(d); }
};

}  // namespace

Clock& SteadyClock() {
  static steadyClock clock;
  return clock;
}

Clock& RealClock() {
  static realClock clock;
  return clock;
}

}  // namespace wendrix::runner
