#include "cmd/signals.h"

#include <pthread.h>

namespace wendrix::cmd {

SignalContext::SignalContext() : ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  waiter_ = std::thread([this] { wait(); });
}

SignalContext::~SignalContext() {
  bool released;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    released = released_;
  }
  // A released waiter no longer blocks the signals, so it is woken through the condition,
  // never by a signal of its own.
  if (released) {
    cv_.notify_all();
  } else {
    ::pthread_kill(waiter_.native_handle(), SIGTERM);
  }
  waiter_.join();
  // Signals that came during the drain and were not taken yet had no effect by then; they
  // must not end the process now that its own way out is under way.
  const timespec now{0, 0};
  while (::sigtimedwait(&set_, nullptr, &now) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void SignalContext::Release() {
  {
    std::lock_guard lock(mu_);
    if (released_ || stopping_) return;
    released_ = true;
  }
  ::pthread_kill(waiter_.native_handle(), SIGTERM);
}

void SignalContext::wait() {
  for (;;) {
    int sig = 0;
    ::sigwait(&set_, &sig);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (released_) break;
    }
    cancel_();
  }
  // Released: this thread alone stops blocking the signals, so the next one that reaches the
  // process is delivered here and takes its default action.
  ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopping_; });
}

}  // namespace wendrix::cmd
