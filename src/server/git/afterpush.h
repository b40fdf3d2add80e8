// After a change of a repository's refs (afterpush.cpp): first, for a repository whose first
// branches the push made without its default branch, one of them as the default
// (first_branch.h); the cache refresh, the backup notice,
// the merge requests from forks, the push time, and for every changed ref its pipelines and
// contributions, the merge-request bookkeeping (pipelines, "pushed" events, the merge requests
// the push merged), the push webhook, on the default branch the closing of the issues its new
// commits name; then a webhook for every deleted ref, and last the removal of those merged
// source branches that asked for it. The push events of one change reach the webhooks together,
// after its refs were processed. The tables map full ref names to object ids; either may be
// empty.
//
// PushWork is that processing as a run of steps (one per ref, mostly), so a worker can do a
// change in slices and leave the rest for later; AfterPush runs all of it on the caller's task
// and reports no failure. The site's assembly makes AfterPush Server::AfterRefs, the way the
// ref changes of the website and the API reach it; the transports queue pushes instead
// (push_queue.h). Uses store, gitrepo, the repository area, CI, merge requests, issues and
// webhooks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/server.h"
#include "server/mr/mr_merged.h"
#include "store/repos.h"
#include "store/users.h"
#include "webhook/event.h"

namespace wendrix::server {

// The part of the processing that a push's answer waits for, so that what the pusher reads
// next is what was pushed: the first branch's adoption as the default, the read cache's
// refresh and the backup notice. Answers the repository as it now stands (its default branch
// may be new). PushWork's first step; the push queue runs it before the push is answered.
store::Repo refsMovedNow(Server& srv, const store::Repo& repo, const RefMap& before,
                         const RefMap& after);

class PushWork {
 public:
  PushWork(store::Repo repo, store::User pusher, const RefMap& before, const RefMap& after);

  // How many steps the change takes, and how many are done.
  std::size_t Steps() const { return steps_.size(); }
  std::size_t Done() const { return next_; }
  // Goes on from a later step (a change resumed after a stop: its first done steps ran then).
  void SkipTo(std::size_t done);
  // Runs the next step; false when none was left.
  bool Next(Server& srv);
  // What the steps so far held back for the end: their push events go to the webhooks, and the
  // merged source branches they found are removed. The last step does this itself; a stop
  // midway calls it, so that nothing done so far waits for a later start.
  void Flush(Server& srv);

  const store::Repo& Repo() const { return repo_; }
  const store::User& Pusher() const { return pusher_; }

 private:
  enum class Kind { kCaches, kForks, kStamp, kMoved, kDeleted, kEnd };
  struct Step {
    Kind kind;
    std::string ref, previous, id;
  };
  void run(Server& srv, const Step& s);

  store::Repo repo_;
  store::User pusher_;
  RefMap before_, after_;  // Until the first step ran.
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::vector<webhook::Event> events_;       // Push events held back for the end.
  std::vector<mergedSource> mergedSources_;  // Source branches to remove at the end.
};

void AfterPush(Server& srv, const store::Repo& repo, const store::User& pusher,
               const RefMap& before, const RefMap& after);

// The commit an object id names: an annotated tag's commit, any other id unchanged (also when
// git cannot say).
std::string peeled(Server& srv, const std::string& id, const store::Repo& repo);

}  // namespace wendrix::server
