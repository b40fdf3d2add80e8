/*
 * Lets one caller per key run the work while later callers of that key sleep on a shared condition
 * variable. The Flight is held by shared_ptr, so waiters can still read it after it has left the
 * map. The mutex is free while the work runs, so other keys proceed.
 */
#include "base/flight.h"

namespace wendrix::base {

Flights::Answer Flights::Do(const Context& ctx, const std::string& key,
                            const std::function<Answer()>& work) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = running_.find(key);
    if (it == running_.end()) break;
    std::shared_ptr<Flight> flight = it->second;
    auto done = [&] { return flight->done; };
    ++waiting_;
    const bool ended = ctx.Deadline() ? ended_.wait_until(lock, ctx.Token(), *ctx.Deadline(), done)
                                      : ended_.wait(lock, ctx.Token(), done);
    --waiting_;
    if (!ended || ctx.Done()) {
      Status why = ctx.Err();
      return Fail(why ? ErrCanceled : why.error());
    }
    if (flight->shared) return flight->answer;
    // Its caller left before it ended: ask again.
  }
  auto flight = std::make_shared<Flight>();
  running_.emplace(key, flight);
  lock.unlock();
  // The key is given back on every way out, a throwing computation included.
  struct Land {
    Flights& f;
    const std::string& key;
    ~Land() {
      std::lock_guard held(f.mu_);
      // If work threw, shared is still false here, so the woken waiters loop and one of them
      // computes.
      f.running_.at(key)->done = true;
      f.running_.erase(key);
      f.ended_.notify_all();
    }
  } land{*this, key};
  Answer answer = work();
  {
    std::lock_guard held(mu_);
    // Must be settled before Land sets done, because waiters read both fields once they see it.
    flight->shared = answer.has_value() || !ctx.Done();
    if (flight->shared) flight->answer = answer;
  }
  return answer;
}

std::size_t Flights::Waiting() {
  std::lock_guard held(mu_);
  return waiting_;
}

}  // namespace wendrix::base
