// Cancellation: a Context carries a stop token and an optional deadline. Every blocking call
// takes one; child contexts end when their parent ends. Background loops wait on their context
// (Sleep) instead of sleeping blindly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace wendrix::base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never ends by itself.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why it ended: ErrCanceled, ErrDeadlineExceeded, or a success when it has not ended.
  Status Err() const;
  std::stop_token Token() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits for d or until the context ends; false when the context ended first.
  bool Sleep(Clock::duration d) const;
  // Milliseconds until the deadline, at most cap (cap < 0: no cap); -1 without either.
  int RemainingMs(int cap) const;

  struct State;  // Opaque outside context.cpp.
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

// A child that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends after d.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d);

// A file descriptor that becomes readable when the context is cancelled, for poll() loops.
// Deadlines do not make it readable: combine it with RemainingMs.
class CancelFd {
 public:
  explicit CancelFd(const Context& ctx);
  ~CancelFd();
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

}  // namespace wendrix::base
