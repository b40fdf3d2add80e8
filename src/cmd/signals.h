// Serve's shared cancellation: the first interrupt or terminate signal ends one context that
// every background task and the shutdown watcher watch. Signals are taken on a thread of
// their own with sigwait, never in an asynchronous handler.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace wendrix::cmd {

class SignalContext {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later,
  // and waits for them. Construct it before starting other threads.
  SignalContext();
  // Stops waiting, drops the signals that came but were not taken, and gives the calling
  // thread its signal mask back. Run it on the thread that constructed the object.
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // Ends the context, as the first signal does; later signals change nothing.
  void Cancel() { cancel_(); }
  // Stops handling the signals: from now on the next interrupt or terminate signal ends the
  // process in the system's default way.
  void Release();

 private:
  void wait();

  base::Context ctx_;
  base::CancelFunc cancel_;
  sigset_t set_;
  sigset_t old_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // Guarded by mu_.
  bool stopping_ = false;  // Guarded by mu_.
  std::thread waiter_;
};

}  // namespace wendrix::cmd
