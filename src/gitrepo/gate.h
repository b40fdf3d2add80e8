// The gate of the git runs whose cost grows with what they read: the diff of a large change and
// its counts, the merge of two trees that changed much, an archive. (A small change, sized from
// its trees before git runs, is diffed without a place: it never waits behind large ones.) Each
// such run waits for a place first, so a burst of views of a large change queues instead of
// running side by side; a run whose context ends (its client gone) leaves the line, and one
// that waits too long is refused. The places are shared by client network: the turns go round
// the networks that wait, so one client's next large read comes after every other client's
// first. The places are sized to the machine: a large diff keeps a core busy and holds a few
// times the size of its largest file. Uses base.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/gate.h"

namespace wendrix::gitrepo {

// No place for a large git read within kHeavyWait. Carries status 503 and "err.gitBusy".
extern const Error ErrGitBusy;

// How long a large git read waits for its place.
inline constexpr std::chrono::seconds kHeavyWait{60};

// The places a machine of that many cores and bytes of memory gives: a quarter of the cores
// (a large read keeps about two busy, git's and the server's reading of its output, so half
// the cores stay free for everyone else) and one for every 6 GiB, whichever is fewer; at least
// 1, at most 16.
std::size_t HeavyPlaces(std::size_t cores, std::uint64_t memory);

// The process's gate: HeavyPlaces of this machine, kHeavyWait.
base::Gate& HeavyGate();

// A place at the gate for one run, in the share of the thread's reader (ReadsFor). ErrGitBusy
// when the wait ran out; the context's own error when it ended first.
Result<base::Gate::Pass> HeavyTurn(const base::Context& ctx);

// While it lives, the large git reads of this thread take their turns in the share of the
// client network given (a request's handler names its client's); a thread without one reads in
// the share of no network.
class ReadsFor {
 public:
  explicit ReadsFor(std::string network);
  ~ReadsFor();
  ReadsFor(const ReadsFor&) = delete;
  ReadsFor& operator=(const ReadsFor&) = delete;

 private:
  std::string before_;
};

// Puts a gate of the test's own in the place of the process's gate while it lives.
class UseHeavyGate {
 public:
  explicit UseHeavyGate(base::Gate& gate);
  ~UseHeavyGate();
  UseHeavyGate(const UseHeavyGate&) = delete;
  UseHeavyGate& operator=(const UseHeavyGate&) = delete;

 private:
  base::Gate* before_;
};

}  // namespace wendrix::gitrepo
