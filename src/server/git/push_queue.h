// The work after every change of a repository's refs (push_queue.cpp): the pushes of git's
// transports and the server's own ref changes (file commits, branch and tag operations, merges,
// suggestions, release tags, fork syncs). A change is answered once its ref updates are recorded
// and the read cache knows of them; its processing (PushWork) runs afterwards on the queue's own
// workers. Each repository's changes are processed one after another, in the order they landed,
// whoever made them; the repositories with work take turns a few steps at a time, a free worker
// going first to the repository whose next change's pusher holds the fewest workers, so one
// repository's backlog holds only that repository. A pusher whose queued changes hold more refs
// than the queue's bound waits for them before the next one is answered. Every wait of the queue
// has a bound counted from when it began, and a worker never waits for a client. Before a
// change moves a ref its record is written to a journal folder (a push's by its hook, a server
// change's before its git operation), and before it is answered its entry; how far its
// processing got is written after every step, with the effects of a step that doing twice
// would show (its merge requests' rows, its push events handed on), and its push events stay
// there until each webhook lane delivered them. A stop leaves what is left there and the next start resumes it. A repository's deletion
// drops its queued work, the step under way ending quietly, and no queued work ever reaches
// another repository. The queue is the git area's state: serve makes it and hands it over
// through gitArea. Uses store, gitrepo, webhooks and the after-push processing (afterpush.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "gitrepo/push_record.h"
#include "gitrepo/ref_changes.h"
#include "server/core/server.h"
#include "store/repos.h"
#include "store/users.h"
#include "webhook/event.h"
#include "webhook/queue.h"

namespace wendrix::server {

class PushWork;

class PushQueue {
 public:
  struct Options {
    std::string journal;      // The folder of queued changes; empty: kept in memory only.
    std::size_t workers = 4;  // Changes processed at once, each of another repository.
    std::size_t turn = 32;    // Steps of one change before the next repository's turn.
    // Refs of one pusher's queued pushes beyond which the next push waits before its answer.
    std::size_t user_backlog = 10000;
    // How long a change of the server's own waits for a push that is landing: one landing
    // longer is taken for a pack still coming (git moves refs only once the whole pack came),
    // whose client may never send it, and the change goes ahead of it.
    std::chrono::milliseconds own_wait = std::chrono::seconds(30);
    // How long Settle waits for the repository's earlier changes at most.
    std::chrono::milliseconds settle_wait = std::chrono::seconds(10);
  };

  PushQueue(Server& srv, Options opts);
  ~PushQueue();  // Stops, when Stop was not called.
  PushQueue(const PushQueue&) = delete;
  PushQueue& operator=(const PushQueue&) = delete;

  // Takes up what the journal holds (changes a previous process left unfinished, each from the
  // step it had reached, and push events not yet delivered) and starts the workers. A change
  // whose record is there without its entry (killed after the record, before the entry) is
  // processed from its first step with the refs it moved, and dropped when it moved none. Called once
  // the site is assembled; changes queued before wait for it. A journal entry that cannot be
  // read, or whose repository or pusher is gone or is another now, is dropped with a log line.
  void Start();

  // A push of git's transports: records its ref updates and queues their processing; its first
  // step (the read-cache refresh and the backup notice) runs here, so a page read after the
  // push's answer is fresh. While the pusher's earlier queued pushes hold more refs than the
  // bound, it then waits for them. A push that cannot be journaled is kept in memory (logged): a
  // stop then drops it. After Stop, the push is only journaled, for the next start.
  void Push(const store::Repo& repo, const store::User& pusher, const gitrepo::RefChanges& changes);
  // A change of the server's own, queued and answered as a push is: its processing follows in
  // its place, and the caller waits only while the pusher's earlier changes hold more refs than
  // the bound. On one of the queue's workers (inside another change's processing) it is only
  // queued.
  void Change(const store::Repo& repo, const store::User& pusher,
              const gitrepo::RefChanges& changes);

  // A push under way into the repository, from before git may move a ref until the push is
  // queued (or failed): reads that act on a push's results count it as landed. Into a
  // repository never pushed to, pushes land one at a time, so the first one's branches are the
  // only ones when it chooses the default branch and the next finds that default; the next
  // waits for one landing longer than own_wait no longer (its client stalls). Held by the
  // transport; its Push on the same task, once the push is queued, or releasing it ends the
  // mark, so a push that then waits for its pusher's earlier pushes holds no reads.
  std::shared_ptr<void> Landing(const store::Repo& repo);
  // A change of the server's own is about to move refs of the repository: it waits while a
  // push is landing there (git may have moved that push's refs already, and the change may
  // build on them), but not for one landing longer than own_wait and never longer than
  // own_wait from its own start, and no push begins to land until the change is queued (its
  // Change on the same task ends the mark) or the handle goes. Server changes do not wait for
  // each other. Pushes and server changes that wait take their turns in the order they came,
  // so neither a stream of pushes nor one of changes holds the other back. A change made inside
  // another on the same task waits for nothing; one made on a queue worker takes no turn and
  // waits for no push, since a landing push waits on its client.
  std::shared_ptr<void> Own(const store::Repo& repo);
  // The record where a push's hooks leave its updates (gitrepo::PushRecord), made before
  // receive-pack starts: in the journal, beside the repository and the pusher, so the updates
  // the hook accepts are written there before git moves a ref, and a kill before the push is
  // queued leaves them to the next start. Its Push on the same task gives the entry the
  // record's number; Landing's end forgets it. Without a journal (or when the journal cannot
  // take it, logged), one in a temporary folder.
  Result<gitrepo::PushRecord> Record(const store::Repo& repo, const store::User& pusher);
  // A change of the server's own on this task is about to move these refs (RefOrder::Intend):
  // they are added to its record, written whole before they move. Its Change on the same task
  // gives the entry the record's number.
  void Intend(const store::Repo& repo, const store::User& pusher,
              const gitrepo::RefChanges& changes);
  // The change's operation ended without queueing what it told (RefOrder::Resolve): the refs of
  // its record that moved are queued as the change (Change), and a record of nothing moved goes.
  void Resolve(const store::Repo& repo, const store::User& pusher);
  // Whether a change of the repository landed, or is landing, whose processing has not ended.
  bool Pending(std::int64_t repo_id);
  // Waits until the processing of every change of the repository that landed before the call
  // has ended, or enough (when given; asked without the queue's lock) says what the caller
  // needs is there; true then. False when settle_wait passed since the call, ctx ended or the
  // queue stops first: the caller goes ahead without it. A push landing for longer than
  // own_wait counts as still taking its pack in, as for Own. On a worker it answers true at
  // once: the worker's own change would wait for itself.
  bool Settle(const base::Context& ctx, std::int64_t repo_id,
              const std::function<bool()>& enough = {});
  // The repository was deleted: its queued changes go, with one log line, and the change a
  // worker is on ends after its step, whose log lines go with it (what failed there failed
  // because the repository went).
  void Forget(const store::Repo& repo);

  // Takes no more work: each worker ends the step it is on and records how far it got; then
  // the workers end. The changes left wait in the journal for the next start (logged); those
  // held only in memory are dropped with a log line. Later calls do nothing.
  void Stop();

  // Changes queued or under way.
  std::size_t Pending();

 private:
  class sink;
  struct item {
    std::uint64_t seq = 0;  // The journal's number.
    store::Repo repo;
    store::User pusher;
    std::optional<gitrepo::RefChanges> held;  // Only when not journaled (or not read yet).
    bool journaled = false;
    bool events_first = true;  // Its push events go at its start (false: an older entry's).
    bool ready = false;        // Recorded; until then it holds the change's place in the order.
    std::size_t done = 0;      // Steps done before this process took it up,
    int mark = 0;              // and the effects of the next one.
    std::size_t owed = 0;      // Refs counted in the pusher's backlog.
    // Set when the repository's deletion dropped it while a worker was on it.
    std::shared_ptr<std::atomic<bool>> cut = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<sink> out;
    std::shared_ptr<PushWork> work;  // Once a worker took it up.
  };
  struct lane {
    std::map<std::uint64_t, item> items;  // By the order they landed.
    bool busy = false;                    // A worker is on the first.
  };

  void work();
  // One turn of the repository's oldest change on this worker; true when it is done.
  bool turn(item& it);
  // Makes the change's processing from what was recorded; none (logged) when that fails.
  std::shared_ptr<PushWork> prepare(item& it);
  // Whether the repository is still the one the change was for (refreshed then); otherwise its
  // whole lane goes, with one log line.
  bool current(item& it);
  // Takes the change's place in its repository's order, runs its first step and records it;
  // its place, and kept false when a stop or a deletion came first.
  std::uint64_t queue(const store::Repo& repo, const store::User& pusher,
                      const gitrepo::RefChanges& changes, bool& kept);
  std::uint64_t nextSeq();              // Needs mu_.
  // The repository with its time, which tells it from a later one of the same id.
  store::Repo timed(const store::Repo& repo);
  // The records of changes cut off before their entries (by number and name): those whose refs
  // moved get their entries, added to entries; the rest go.
  void settle(std::vector<std::pair<std::uint64_t, std::string>> records,
              std::vector<std::pair<std::uint64_t, std::string>>& entries);
  void schedule(std::int64_t repo_id);  // Its turn, when its first change may run. mu_.
  void drop(lane& l, std::string_view why, const store::Repo& repo);  // Needs mu_.
  void finish(const item& it);  // Needs mu_: the pusher's backlog.
  // While the pusher's queued changes hold more refs than the bound (mine of them this one's),
  // waits for them, bounded by their processing. Takes mu_.
  void waitBacklog(const store::Repo& repo, const store::User& pusher, std::size_t mine);
  // Whether the repository the change is for is gone (deleted, or another of its id now).
  bool gone(const item& it);
  std::string file(std::uint64_t seq, std::string_view ext) const;
  void forget(std::uint64_t seq);
  // A batch of push events in the journal, with how far each webhook lane delivered it.
  struct keptEvents {
    std::string name;
    std::int64_t repo_id = 0, since = 0;
    std::vector<webhook::Event> events;
    std::map<webhook::Lane, std::size_t> delivered;
  };
  // The push events a change hands on, journaled: the batch for send. None when there is
  // nothing to send: no events, a batch of that name is on its way already (a step run again
  // after a kill), or the events went to the webhooks at once (no journal, or it failed).
  std::optional<keptEvents> keepEvents(std::uint64_t seq, std::size_t from, const store::Repo& repo,
                                       const store::User& pusher,
                                       std::vector<webhook::Event> events);
  // To the webhooks until delivered; then its files go.
  void send(keptEvents batch);
  // The kept batches of push events a previous process left, queued again.
  void resumeEvents();

  Server& srv_;
  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;          // Work for the workers.
  std::condition_variable settled_;     // A change ended, a push landed or the queue stops.
  std::uint64_t next_seq_ = 1;          // Guarded by mu_.
  std::uint64_t order_ = 0;             // The order changes landed in; guarded by mu_.
  std::set<std::uint64_t> taken_;       // Journal numbers in use; guarded by mu_.
  std::map<std::int64_t, lane> lanes_;  // By repository; guarded by mu_.
  std::deque<std::int64_t> ready_;      // Repositories whose turn comes; by mu_.
  std::map<std::int64_t, std::size_t> running_;  // Workers on a pusher's changes; by mu_.
  std::map<std::int64_t, std::size_t> backlog_;  // Refs a pusher's pushes hold; by mu_.
  std::map<std::int64_t, std::size_t> landing_;  // Pushes landing per repository; by mu_.
  // When each of them began to land; by mu_.
  std::map<std::int64_t, std::multiset<std::chrono::steady_clock::time_point>> landing_since_;
  std::map<std::int64_t, std::size_t> owning_;  // Server changes moving refs; by mu_.
  // Pushes (false) and server changes (true) waiting to land or to move refs, by repository and
  // in the order they came; by mu_.
  std::map<std::int64_t, std::map<std::uint64_t, bool>> waiting_;
  std::uint64_t turns_ = 0;  // The last waiter's number; by mu_.
  // Whether a waiter of that kind came before the turn numbered turn. Needs mu_.
  bool waitsBefore(std::int64_t repo_id, std::uint64_t turn, bool own) const;
  void leaveWaiting(std::int64_t repo_id, std::uint64_t turn);  // Needs mu_.
  // The turn of the pushes into repositories never pushed to; guarded by mu_ (the mutexes
  // themselves are held outside it).
  std::map<std::int64_t, std::shared_ptr<std::timed_mutex>> firsts_;
  std::set<std::string> resume_;     // Journal names from before; by mu_.
  std::set<std::string> unsettled_;  // Records from before without their entries; by mu_.
  bool started_ = false;           // Guarded by mu_.
  bool stopping_ = false;          // Guarded by mu_.
  std::atomic<bool> stop_{false};  // stopping_, read by workers between steps.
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
// The road of the server's own ref changes (Server::AfterRefs): the queue's Change, or
// AfterPush at once without one.
void refsLanded(Server& srv, const store::Repo& repo, const store::User& pusher,
                const gitrepo::RefChanges& changes);
// The record of a push's updates (PushQueue::Record); without a queue one in a temporary
// folder.
Result<gitrepo::PushRecord> pushRecord(Server& srv, const store::Repo& repo,
                                       const store::User& pusher);
// Marks a push under way into the repository until the handle goes (PushQueue::Landing);
// nothing without a queue.
std::shared_ptr<void> pushLanding(Server& srv, const store::Repo& repo);

}  // namespace wendrix::server
