#include "logo/gate.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

namespace wendrix::logo {

const Error ErrBusy = opError(503, Error("too many pictures are being decoded"));

namespace {

std::atomic<Gate*> g_in_use{nullptr};

}  // namespace

Gate::Pass::Pass(Pass&& o) noexcept
    : gate_(std::exchange(o.gate_, nullptr)),
      bytes_(std::exchange(o.bytes_, 0)),
      slot_(std::exchange(o.slot_, false)) {}

Gate::Pass& Gate::Pass::operator=(Pass&& o) noexcept {
  if (this != &o) {
    end();
    gate_ = std::exchange(o.gate_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
    slot_ = std::exchange(o.slot_, false);
  }
  return *this;
}

Gate::Pass::~Pass() { end(); }

void Gate::Pass::FinishDecode() {
  if (gate_ && slot_) gate_->leave(true, 0);
  slot_ = false;
}

void Gate::Pass::end() {
  if (gate_) gate_->leave(slot_, bytes_);
  gate_ = nullptr;
  bytes_ = 0;
  slot_ = false;
}

Gate::Gate(std::size_t slots, std::int64_t budget, std::chrono::milliseconds wait)
    : slots_(std::max<std::size_t>(1, slots)), budget_(budget), wait_(wait) {}

Result<Gate::Pass> Gate::Enter(const base::Context& ctx, std::int64_t bytes) {
  if (bytes > budget_) return Fail(Error::Localised("err.logoBig"));
  auto until = base::Context::Clock::now() + wait_;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  std::unique_lock lock(mu_);
  auto me = line_.insert(line_.end(), next_++);
  const bool got = cv_.wait_until(lock, ctx.Token(), until, [&] {
    return line_.begin() == me && running_ < slots_ && held_ + bytes <= budget_;
  });
  line_.erase(me);
  // Whoever stood behind this caller may go now, in or out.
  cv_.notify_all();
  if (!got) return Fail(ErrBusy);
  ++running_;
  held_ += bytes;
  return Pass(this, bytes);
}

void Gate::leave(bool slot, std::int64_t bytes) {
  {
    std::lock_guard lock(mu_);
    if (slot) --running_;
    held_ -= bytes;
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

Gate& SharedGate() {
  if (Gate* g = g_in_use.load()) return *g;
  static Gate shared(std::max(1u, std::thread::hardware_concurrency()), kDecodeBudget, kDecodeWait);
  return shared;
}

UseGate::UseGate(Gate& gate) : before_(g_in_use.exchange(&gate)) {}

UseGate::~UseGate() { g_in_use.store(before_); }

}  // namespace wendrix::logo
