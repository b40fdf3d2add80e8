// The delivery queue: events wait here for their deliveries, so whoever raised one (a push, a
// form, an API call, the CI runner) goes on at once. A few worker tasks of the queue's own
// deliver them; the events of one scope (a repository's hooks, a group's hooks) in the order
// they came, the scopes side by side. Workers are shared fairly between the owners of the
// scopes: a free worker goes to the owner who holds the fewest, and an owner below its share
// of the workers is served by a spare worker at once when the others are held, so an owner
// whose receivers never answer cannot keep another owner's events waiting. The queue is
// bounded: when it is full, the owner with the most waiting events gives way with its oldest
// one, so a flood pushes out its own events and never those of an owner within its share. At
// shutdown the deliveries under way get their time limit, and what was not delivered by then
// is reported as dropped. The queue knows nothing of hooks: an entry says what delivering it
// to a scope does and what a drop does. Uses base.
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

// Whose share of the queue an event takes. The dispatcher names a person: the user who owns the
// event's repository, or the user who made the group that does, so one user's groups take one
// share, wherever they were handed since.
// The queue's workers and places are shared between owners.
struct Owner {
  store::RepoOwner kind = store::RepoOwner::kUser;
  std::int64_t id = 0;  // 0: not given; the event's first scope stands for its owner.
  auto operator<=>(const Owner&) const = default;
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
    // Further deliveries at once, only for an owner below its share of the workers (the
    // workers divided among the owners with events) while all workers are held.
    std::size_t spare = 8;
  };

  // One event on its way to the hooks of its scopes.
  struct Entry {
    std::vector<Lane> lanes;
    Owner owner;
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

  // Queues the event and returns at once. A full queue first drops the oldest waiting event of
  // the owner with the most waiting events, the new one counted (told on this task); when
  // that owner is the new event's and it has no other waiting event, the new one is dropped.
  // After Stop the event itself is dropped.
  void Push(Entry entry);

  // Takes no more events and waits, at most for limit, until the waiting events are delivered;
  // then the deliveries still running are cut short, and the events that never ran are
  // dropped. Returns once every worker ended. Later calls do nothing.
  void Stop(std::chrono::milliseconds limit);

 private:
  // An owner as the queue counts it: the given owner, or the first scope's when none was given.
  struct party {
    int kind = 0;  // 0, 1: a repository owner's kind; 2, 3: a scope's kind.
    std::int64_t id = 0;
    auto operator<=>(const party&) const = default;
  };
  struct waiting {
    std::shared_ptr<const Entry> entry;
    std::vector<Lane> lanes;  // Not started yet.
    party who;
  };
  struct job {
    std::shared_ptr<const Entry> entry;
    Lane lane;
    party who;
  };

  static party partyOf(const Entry& e);
  void work();
  // The next lane to deliver: of the owners with a lane that may start (its scope free, no
  // earlier event waiting on it), the one holding the fewest workers, its oldest such lane;
  // taken off the waiting list. None when the workers are held and that owner is not below its
  // share, or the spare workers are held too. Needs mu_.
  bool takeNext(job& out);
  // The waiting event that gives way to a new event of who in a full queue; q_.end() for the
  // new event itself. Needs mu_.
  std::map<std::uint64_t, waiting>::iterator victim(const party& who);
  void forget(const waiting& w);  // Takes w out of the counts. Needs mu_.

  Options opts_;
  base::Context ctx_;  // Cut at the end of Stop's grace time.
  base::CancelFunc cut_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_seq_ = 0;           // Guarded by mu_.
  std::map<std::uint64_t, waiting> q_;   // By arrival; guarded by mu_.
  std::set<Lane> busy_;                  // Scopes being delivered; guarded by mu_.
  std::map<party, std::size_t> held_;    // Deliveries under way per owner; guarded by mu_.
  std::map<party, std::size_t> queued_;  // Waiting events per owner; guarded by mu_.
  bool closed_ = false;                  // Stop began; guarded by mu_.
  bool ending_ = false;                  // Workers leave; guarded by mu_.
  bool stopped_ = false;                 // Stop ran; guarded by mu_.
  std::list<std::jthread> workers_;
};

}  // namespace wendrix::webhook
