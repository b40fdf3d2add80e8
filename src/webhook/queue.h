// The delivery queue: events wait here for their deliveries, so whoever raised one (a push, a
// form, an API call, the CI runner) goes on at once. A few worker tasks of the queue's own
// deliver them; the events of one scope (a repository's hooks, a group's hooks) in the order
// they came, the scopes side by side. The queue is bounded: when it is full, the oldest event
// that has not been delivered gives way. At shutdown the deliveries under way get their time
// limit, and what was not delivered by then is reported as dropped. The queue knows nothing of
// hooks: an entry says what delivering it to a scope does and what a drop does. Uses base.
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/context.h"
#include "store/kinds.h"

namespace wendrix::webhook {

// The hooks of one repository or one group: their events are delivered one after another.
struct Lane {
  store::ScopeKind kind = store::ScopeKind::kRepo;
  std::int64_t id = 0;
  auto operator<=>(const Lane&) const = default;
};

// Why an event's deliveries to some scopes never ran.
enum class Dropped {
  kQueueFull,  // Newer events pushed it out.
  kShutdown,   // The server stopped before it was delivered.
};

class Queue {
 public:
  struct Options {
    std::size_t capacity = 256;  // Events waiting for a delivery at most.
    std::size_t workers = 8;     // Scopes delivered at once.
  };

  // One event on its way to the hooks of its scopes.
  struct Entry {
    std::vector<Lane> lanes;
    // Delivers the event to one scope's hooks. The context ends when shutdown cuts the
    // delivery short.
    std::function<void(const base::Context& ctx, const Lane& lane)> deliver;
    // Told once which of the lanes the event never reached, and why.
    std::function<void(Dropped why, const std::vector<Lane>& lanes)> dropped;
  };

  explicit Queue(Options opts);
  ~Queue();  // Stops without a grace time when Stop was not called.
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues the event and returns at once. A full queue drops its oldest waiting event first
  // (told on this task); after Stop the event itself is dropped.
  void Push(Entry entry);

  // Takes no more events and waits, at most for limit, until the waiting events are delivered;
  // then the deliveries still running are cut short, and the events that never ran are
  // dropped. Returns once every worker ended. Later calls do nothing.
  void Stop(std::chrono::milliseconds limit);

 private:
  struct waiting {
    std::shared_ptr<const Entry> entry;
    std::vector<Lane> lanes;  // Not started yet.
  };
  struct job {
    std::shared_ptr<const Entry> entry;
    Lane lane;
  };

  void work();
  // The oldest waiting lane whose scope is free; taken off the waiting list. Needs mu_.
  bool takeNext(job& out);

  Options opts_;
  base::Context ctx_;  // Cut at the end of Stop's grace time.
  base::CancelFunc cut_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_seq_ = 0;          // Guarded by mu_.
  std::map<std::uint64_t, waiting> q_;  // By arrival; guarded by mu_.
  std::set<Lane> busy_;                 // Scopes being delivered; guarded by mu_.
  bool closed_ = false;                 // Stop began; guarded by mu_.
  bool ending_ = false;                 // Workers leave; guarded by mu_.
  bool stopped_ = false;                // Stop ran; guarded by mu_.
  std::list<std::jthread> workers_;
};

}  // namespace wendrix::webhook
