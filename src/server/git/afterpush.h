// After a change of a repository's refs (afterpush.cpp): first, for a repository whose first
// branches the push made without its default branch, one of them as the default
// (first_branch.h); the cache refresh, the backup notice; the push webhooks of every changed and
// every deleted ref; the merge requests from forks, the push time, and for every changed ref its
// pipelines and contributions, the merge-request bookkeeping (pipelines, "pushed" events, the
// merge requests the push merged), on the default branch the closing of the issues its new
// commits name; and last the removal of those merged source branches that asked for it. The
// push events of one change reach the webhooks together, before any event its processing
// raises (a merge request it merged, an issue it closed, a fork's mirror it moved). The tables
// map full ref names to object ids; either may be empty.
//
// PushWork is that processing as a run of steps (one per ref, mostly), so a worker can do a
// change in slices and leave the rest for later; AfterPush runs all of it on the caller's task
// and reports no failure. Served, every change of a repository's refs goes through the push
// queue (push_queue.h), which runs PushWork in the order the changes landed; AfterPush is the
// road of a server that has no queue. Uses store, gitrepo, the repository area, CI, merge requests,
// issues and webhooks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/core/server.h"
#include "server/mr/mr_merged.h"
#include "store/repos.h"
#include "store/users.h"
#include "webhook/event.h"

namespace wendrix::server {

// The part of the processing that a push's answer waits for, so that what the pusher reads
// next is what was pushed: the first branch's adoption as the default, the repository's last
// push time (when a ref moved), the read cache's refresh and the backup notice. Answers the repository as it now stands (its default branch
// may be new). PushWork's first step; the push queue runs it before the push is answered.
store::Repo refsMovedNow(Server& srv, const store::Repo& repo, const RefMap& before,
                         const RefMap& after);

// Where a change's processing leaves what outlives one of its steps: the push events once
// their turn to go comes, how far it got, and the merged source branches to remove at its end.
// This plain sink, AfterPush's, hands the events to the webhooks at once and keeps the
// branches in memory; the push queue's keeps them in its journal, so that neither a stop nor a
// step run again after a kill loses or repeats any of it.
class PushSink {
 public:
  virtual ~PushSink() = default;
  // The push events of the change's steps from `from` on, in their order. Reached(…, kEvents)
  // follows at once: a sink that records progress may send them once that is recorded.
  virtual void Events(Server& srv, const store::Repo& repo, std::size_t from,
                      std::vector<webhook::Event> events);
  // Step `next` comes next; its effects up to `mark` are done (PushWork::kMarks).
  virtual void Reached(std::size_t next, int mark) {
    (void)next;
    (void)mark;
  }
  // A merged source branch to remove at the end.
  virtual void Merged(Server& srv, mergedSource m) {
    (void)srv;
    merged_.push_back(std::move(m));
  }
  // The branches kept so far; they are handed out once.
  virtual std::vector<mergedSource> TakeMerged(Server& srv) {
    (void)srv;
    return std::exchange(merged_, {});
  }
  // Branches handed out whose removal is to be tried again: TakeMerged hands them out again.
  // They were kept before, so nothing more is recorded of them.
  virtual void KeepMerged(Server& srv, std::vector<mergedSource> left) {
    (void)srv;
    merged_ = std::move(left);
  }

 private:
  std::vector<mergedSource> merged_;
};

class PushWork {
 public:
  // The effects of a step recorded apart, since doing them twice would show: after kMRPushes
  // the open merge requests' "pushed" rows are written, after kEvents the push events the step
  // hands on went to the sink (a later one includes the earlier).
  enum Marks { kNone = 0, kMRPushes = 1, kEvents = 2 };
  // Where the push events go: all of them in a step of their own right after the cache's, or,
  // for a change an older build journaled, as it planned them: those up to the default
  // branch's with that branch's step, the rest with the last.
  enum class EventOrder { kFirst, kByDefaultBranch };

  // Without a sink, the plain one of AfterPush. A sink given outlives the work.
  PushWork(store::Repo repo, store::User pusher, const RefMap& before, const RefMap& after,
           PushSink* sink = nullptr, EventOrder order = EventOrder::kFirst);

  // How many steps the change takes, and how many are done.
  std::size_t Steps() const { return steps_.size(); }
  std::size_t Done() const { return next_; }
  // Goes on from a later step (a change resumed after a stop: its first done steps ran then,
  // and of step done the effects up to mark).
  void SkipTo(std::size_t done, int mark = kNone);
  // Runs the next step; false when none was left.
  bool Next(Server& srv);
  // Whether the step Next ran asked to be run again later (its work timed out and was kept):
  // it is still the next one.
  bool Later() const { return later_; }
  // The repository as it now stands (renamed, say), for the steps still to come.
  void Refresh(const store::Repo& repo) { repo_ = repo; }
  // The push events of every step so far that were not handed on yet go to the sink, which is
  // then told that the step reached kEvents. The default branch's step does this before its
  // issues are closed, the last step at its end.
  void Flush(Server& srv);

  const store::Repo& Repo() const { return repo_; }
  const store::User& Pusher() const { return pusher_; }

 private:
  enum class Kind { kCaches, kEvents, kForks, kStamp, kMoved, kDeleted, kEnd };
  struct Step {
    Kind kind;
    std::string ref, previous, id;
  };
  void run(Server& srv, const Step& s);
  bool defaultStep(const Step& s) const;
  // Hands on the push events of the steps before upto that were not handed on yet.
  void flush(Server& srv, std::size_t upto);

  store::Repo repo_;
  store::User pusher_;
  RefMap before_, after_;  // Until the first step ran.
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  int mark_ = kNone;        // Effects of step next_ done before this process took it up.
  std::size_t handed_ = 0;  // Steps whose events went to the sink.
  bool later_ = false;      // The step run last is to run again.
  int tries_ = 0;           // Of the last step's removals that timed out.
  PushSink plain_;
  PushSink* sink_;
};

void AfterPush(Server& srv, const store::Repo& repo, const store::User& pusher,
               const RefMap& before, const RefMap& after);

// The commit an object id names: an annotated tag's commit, any other id unchanged (also when
// git cannot say).
std::string peeled(Server& srv, const std::string& id, const store::Repo& repo);

}  // namespace wendrix::server
