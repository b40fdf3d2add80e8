// One computation per key at a time, its answer shared: while one caller computes the answer
// for a key, the callers that ask for the same key meanwhile wait for that answer instead of
// computing it again, so a burst of requests for one cold answer costs one computation. Nothing
// is kept once the computation ends. Uses base's Context and Error.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::base {

class Flights {
 public:
  using Answer = Result<std::shared_ptr<const void>>;

  Flights() = default;
  Flights(const Flights&) = delete;
  Flights& operator=(const Flights&) = delete;

  // The answer of work for the key: computed by this caller when nobody is computing it, else
  // the answer of the caller who is. A waiter whose context ends stops waiting with its
  // context's error. A failure of a computing caller whose own context ended (its client gone)
  // is that caller's alone: the waiters then ask again, and one of them computes.
  Answer Do(const Context& ctx, const std::string& key, const std::function<Answer()>& work);

  // Do for answers of one type T; every caller of a key must ask for the same type.
  template <class T, class F>
  Result<std::shared_ptr<const T>> Do(const Context& ctx, const std::string& key, F&& work) {
    Answer got = Do(ctx, key, [&]() -> Answer {
      Result<std::shared_ptr<const T>> r = work();
      if (!r) return Fail(r.error());
      return std::shared_ptr<const void>(std::move(*r));
    });
    if (!got) return Fail(got.error());
    return std::static_pointer_cast<const T>(*got);
  }

  // How many callers wait for another's computation now.
  std::size_t Waiting();

 private:
  struct Flight {
    bool done = false;
    bool shared = false;  // The answer holds for the waiters too.
    Answer answer = std::shared_ptr<const void>();
  };

  std::mutex mu_;
  std::condition_variable_any ended_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> running_;  // Guarded by mu_.
  std::size_t waiting_ = 0;                                           // Guarded by mu_.
};

}  // namespace wendrix::base
