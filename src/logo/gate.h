// How much picture decoding the process does at once. A decoded picture is large (four bytes
// a pixel: a small file of one colour can announce 24 million of them), so every decode of a
// user's picture (logos, avatars, card pictures) passes a gate first: at most one decode per
// core runs, and at most a budget of decoded bytes is held at once, counted from the picture's
// header before anything is allocated and until the decoded picture ends. Callers wait their
// turn in the order they came; one that finds no room within the gate's wait gets ErrBusy.
// Uses base.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "base/gate.h"

namespace wendrix::logo {

// No room at the gate within the wait, or the caller's context ended first. Carries status 503.
extern const Error ErrBusy;

// The shared gate's budget of decoded bytes: two pictures of the most pixels Decode accepts
// (24 million, four bytes each, with the decode's own share). A progressive JPEG that would
// need more than the whole budget with its coefficients is refused as too large.
inline constexpr std::int64_t kDecodeBudget = 192 << 20;
// How long a decode waits for its turn at the shared gate.
inline constexpr std::chrono::seconds kDecodeWait{30};

class Gate {
 public:
  Gate(std::size_t slots, std::int64_t budget, std::chrono::milliseconds wait)
      : gate_(slots, budget, wait) {}

  // A slot and bytes of the budget; LeavePlace gives the slot back once the decode is done,
  // the bytes go back when the pass ends.
  using Pass = base::Gate::Pass;

  // Takes a slot and bytes of the budget once every earlier caller has been served and both
  // are free. More bytes than the whole budget can never fit: "err.logoBig" at once. No turn
  // within the wait, or the context ended: ErrBusy.
  Result<Pass> Enter(const base::Context& ctx, std::int64_t bytes);

  std::size_t Running() const { return gate_.Running(); }  // Slots taken.
  std::int64_t Held() const { return gate_.Held(); }       // Bytes counted.
  std::size_t Waiting() const { return gate_.Waiting(); }  // Callers in line.

 private:
  base::Gate gate_;
};

// The process's gate: one slot per core, kDecodeBudget, kDecodeWait.
Gate& SharedGate();

// Puts a gate of the test's own in the place of the shared gate while it lives.
class UseGate {
 public:
  explicit UseGate(Gate& gate);
  ~UseGate();
  UseGate(const UseGate&) = delete;
  UseGate& operator=(const UseGate&) = delete;

 private:
  Gate* before_;
};

}  // namespace wendrix::logo
