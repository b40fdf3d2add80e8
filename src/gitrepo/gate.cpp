/*
 * Bounds how many costly git runs go at once: HeavyTurn enters the gate under the name ReadsFor
 * left on the thread, and UseHeavyGate swaps in another gate while it lives.
 */
#include "gitrepo/gate.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/machine.h"

namespace wendrix::gitrepo {

const Error ErrGitBusy = opError(503, Error::Localised("err.gitBusy"));

namespace {

std::atomic<base::Gate*> g_heavy{nullptr};

thread_local std::string t_reader;

}  // namespace

std::size_t HeavyPlaces(std::size_t cores, std::uint64_t memory) {
  constexpr std::uint64_t kPerPlace = std::uint64_t{6} << 30;
  const std::size_t by_memory = static_cast<std::size_t>(memory / kPerPlace);
  // 16 cores with 15 GiB give min(4, 2) = 2 places; 2 cores give 0, raised to 1.
  return std::clamp<std::size_t>(std::min(cores / 4, by_memory), 1, 16);
}

base::Gate& HeavyGate() {
  if (base::Gate* g = g_heavy.load()) return *g;
  static base::Gate gate(
      HeavyPlaces(static_cast<std::size_t>(base::UsableProcessors()), base::PhysicalMemory()),
      INT64_MAX, kHeavyWait);
  return gate;
}

Result<base::Gate::Pass> HeavyTurn(const base::Context& ctx) {
  auto pass = HeavyGate().Enter(ctx, 0, t_reader);
  if (pass) return std::move(*pass);
  TRY(ctx.Err());
  return Fail(ErrGitBusy);
}

// Keeps the previous name so that nested guards unwind in turn; must be destroyed on the thread
// that made it.
ReadsFor::ReadsFor(std::string network) : before_(std::exchange(t_reader, std::move(network))) {}

ReadsFor::~ReadsFor() { t_reader = std::move(before_); }

UseHeavyGate::UseHeavyGate(base::Gate& gate) : before_(g_heavy.exchange(&gate)) {}

UseHeavyGate::~UseHeavyGate() { g_heavy.store(before_); }

}  // namespace wendrix::gitrepo
