// The work after the pushes of git's transports (push_queue.cpp). A push is answered once its
// ref updates are recorded and the read cache knows of them; its processing (PushWork) runs
// afterwards on the queue's own workers. Each pusher's pushes are processed one after another,
// in the order they came, a few steps at a time, and the pushers with work take turns: one
// user's pushes wait behind each other, never in front of another user's, and a push of many
// refs costs the others no more than a small one. Before a push is answered it is written to a
// journal folder, and how far its processing got is written after every turn; a stop leaves
// what is left there and the next start resumes it. The queue is the git area's state: serve
// makes it and hands it over through gitArea. Uses store, gitrepo and the after-push processing
// (afterpush.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "gitrepo/ref_changes.h"
#include "server/core/server.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class PushWork;

class PushQueue {
 public:
  struct Options {
    std::string journal;      // The folder of queued pushes; empty: kept in memory only.
    std::size_t workers = 4;  // Pushes processed at once, each of another pusher.
    std::size_t turn = 32;    // Steps of one push before the next pusher's turn.
  };

  PushQueue(Server& srv, Options opts);
  ~PushQueue();  // Stops, when Stop was not called.
  PushQueue(const PushQueue&) = delete;
  PushQueue& operator=(const PushQueue&) = delete;

  // Takes up what the journal holds (pushes a previous process left unfinished, each from the
  // step it had reached) and starts the workers. Called once the site is assembled; pushes
  // queued before wait for it. A journal entry that cannot be read, or whose repository or
  // pusher is gone, is dropped with a log line.
  void Start();

  // Records the push's ref updates and queues their processing; its first step (the read-cache
  // refresh and the backup notice) runs here, so a page read after the push's answer is fresh.
  // A push that cannot be journaled is kept in memory (logged): a stop then drops it. After
  // Stop, the push is only journaled, for the next start.
  void Push(const store::Repo& repo, const store::User& pusher, const gitrepo::RefChanges& changes);

  // Takes no more work: each worker ends the step it is on, hands on what its push held back
  // (its events, the merged source branches) and records how far it got; then the workers end.
  // The pushes left wait in the journal for the next start (logged); those held only in memory
  // are dropped with a log line. Later calls do nothing.
  void Stop();

  // Pushes queued or under way.
  std::size_t Pending();

 private:
  struct item {
    std::uint64_t seq = 0;
    store::Repo repo;
    store::User pusher;
    std::optional<gitrepo::RefChanges> held;  // Only when not journaled (or not read yet).
    bool journaled = false;
    std::size_t done = 0;            // Steps done before this process took it up.
    std::shared_ptr<PushWork> work;  // Once a worker took it up.
  };
  using lane = std::map<std::uint64_t, item>;  // One pusher's pushes, by arrival.

  void work();
  // One turn of the lane's oldest push on this worker; true when the push is done.
  bool turn(item& it);
  // Makes the push's processing from what was recorded; none (logged) when that fails.
  std::shared_ptr<PushWork> prepare(item& it);
  void add(item it);  // Needs mu_.
  std::string file(std::uint64_t seq, std::string_view ext) const;
  void forget(std::uint64_t seq);
  void progress(const item& it);

  Server& srv_;
  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_seq_ = 1;          // Guarded by mu_.
  std::map<std::int64_t, lane> lanes_;  // By pusher; guarded by mu_.
  std::deque<std::int64_t> ready_;      // Pushers whose turn comes, in order; by mu_.
  std::set<std::int64_t> busy_;         // Pushers a worker is on; guarded by mu_.
  bool started_ = false;                // Guarded by mu_.
  bool stopping_ = false;               // Guarded by mu_.
  std::atomic<bool> stop_{false};       // stopping_, read by workers between steps.
  std::uint64_t resume_below_ = 1;      // Journal entries older than this process's pushes.
  std::list<std::jthread> workers_;
};

// The journal folder of the push queue in the state folder.
std::string PushJournal(std::string_view state_dir);
// Empties the journal of the state folder, with a log line for the pushes whose work is dropped:
// for a start after a restore, whose data those pushes no longer describe.
void DropPushJournal(std::string_view state_dir, base::Logger& log);

// The git area's own state (Server::area): the push queue serve hands it; absent, a push's
// processing runs on the transport's task before it answers.
struct GitArea {
  PushQueue* Pushes = nullptr;
};
GitArea& gitArea(Server& srv);

// The road of every push of the transports once git has applied it: the updates its hooks
// recorded go to the queue (or, without one, are processed at once).
void pushLanded(Server& srv, const store::Repo& repo, const store::User& pusher,
                const gitrepo::RefChanges& changes);

}  // namespace wendrix::server
