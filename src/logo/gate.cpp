/*
 * Limits picture decoding through one process-wide gate, which a UseGate can replace for its
 * lifetime through g_in_use.
 */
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

Result<Gate::Pass> Gate::Enter(const base::Context& ctx, std::int64_t bytes) {
  if (bytes > gate_.Budget()) return Fail(Error::Localised("err.logoBig"));
  auto pass = gate_.Enter(ctx, bytes);
  if (!pass) return Fail(ErrBusy);
  return std::move(*pass);
}

Gate& SharedGate() {
  if (Gate* g = g_in_use.load()) return *g;
  // hardware_concurrency may return 0 when the count is unknown; one slot is then still given.
  static Gate shared(std::max(1u, std::thread::hardware_concurrency()), kDecodeBudget, kDecodeWait);
  return shared;
}

// Nested replacements must end in reverse order.
UseGate::UseGate(Gate& gate) : before_(g_in_use.exchange(&gate)) {}

UseGate::~UseGate() { g_in_use.store(before_); }

}  // namespace wendrix::logo
