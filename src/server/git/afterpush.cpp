// The processing after a change of a repository's refs. Every change reports its own ref
// updates (a push: the ones its hook accepted and git applied; an operation of the server: the
// refs it moved), so two changes at once each process their own.
#include "server/git/afterpush.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "issueops/closing.h"
#include "server/ci/ci_plan.h"
#include "server/core/server.h"
#include "server/git/first_branch.h"
#include "server/issues/issue_hook.h"
#include "server/mr/fork_mr.h"
#include "server/mr/mr_merged.h"
#include "server/mr/mr_pipelines.h"
#include "server/mr/mr_pushes.h"
#include "server/repo/activity.h"
#include "server/repo/gitcache.h"
#include "server/webhooks/hook_events.h"
#include "server/webhooks/webhooks_area.h"
#include "store/ci/pipelines.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {

namespace {

constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kZeroID = "0000000000000000000000000000000000000000";

// Peeling a tag is one quick git call; one that hangs must not hold the push.
constexpr auto kPeelLimit = std::chrono::seconds(60);

// Tries of the removals of merged source branches that time out, before they are given up.
constexpr int kRemovalTries = 3;

std::string entry(const RefMap& refs, const std::string& name) {
  auto it = refs.find(name);
  return it == refs.end() ? "" : it->second;
}

}  // namespace

std::string peeled(Server& srv, const std::string& id, const store::Repo& repo) {
  const std::string dir = repoDir(srv, repo).value_or("");
  if (dir.empty() || id.empty()) return id;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPeelLimit);
  std::string commit =
      gitOne(ctx, srv.Git, dir, gitrepo::WithRevs({"rev-parse", "--verify"}, {id + "^{commit}"}));
  cancel();
  return commit.empty() ? id : commit;
}

store::Repo refsMovedNow(Server& srv, const store::Repo& pushed_to, const RefMap& before,
                         const RefMap& after) {
  store::Repo repo = adoptFirstBranch(srv, pushed_to, before, after);
  // The time a change landed is part of its landing: a page read after its answer shows it.
  if (srv.Store && before != after) {
    const auto now = std::chrono::system_clock::now();
    // Bookkeeping: a failed stamp is logged and the rest goes on.
    auto stamped = store::TouchPushed(*srv.Store, base::Context::Background(), repo.ID, now);
    if (!stamped && srv.Log)
      srv.Log->Error("push time", {base::ErrAttr(stamped.error()), {"repo", repo.FullPath()}});
    const base::Time at = std::chrono::floor<std::chrono::seconds>(now);
    if (stamped && repo.PushedAt < at) repo.PushedAt = at;
  }
  refsChanged(srv, repo);
  srv.BackupChanged();
  return repo;
}

void PushSink::Events(Server& srv, const store::Repo& repo, std::size_t from,
                      std::vector<webhook::Event> events) {
  (void)from;
  if (!events.empty()) dispatchPushEvents(srv, repo.ID, std::move(events));
}

PushWork::PushWork(store::Repo repo, store::User pusher, const RefMap& before, const RefMap& after,
                   PushSink* sink, EventOrder order)
    : repo_(std::move(repo)),
      pusher_(std::move(pusher)),
      before_(before),
      after_(after),
      sink_(sink ? sink : &plain_) {
  steps_.push_back({Kind::kCaches, "", "", ""});
  if (order == EventOrder::kFirst) steps_.push_back({Kind::kEvents, "", "", ""});
  // In name order, so the work of one change is the same whichever way the maps hash.
  const std::map<std::string, std::string> moved(after.begin(), after.end());
  const std::map<std::string, std::string> gone(before.begin(), before.end());
  for (const auto& [ref, id] : moved) {
    if (!ref.starts_with(kHeads) || ref.size() == kHeads.size()) continue;
    if (gitrepo::allZero(id) || entry(before, ref) == id) continue;
    steps_.push_back({Kind::kForks, ref, "", id});
  }
  if (after != before) steps_.push_back({Kind::kStamp, "", "", ""});
  for (const auto& [ref, id] : moved) {
    if (gitrepo::allZero(id)) continue;
    const std::string previous = entry(before, ref);
    if (previous == id) continue;
    steps_.push_back({Kind::kMoved, ref, previous, id});
  }
  // Every ref the change removed, of whatever kind, gets its webhook with the all-zero id.
  for (const auto& [ref, id] : gone) {
    if (gitrepo::allZero(id) || !gitrepo::allZero(entry(after, ref))) continue;
    steps_.push_back({Kind::kDeleted, ref, id, ""});
  }
  steps_.push_back({Kind::kEnd, "", "", ""});
}

bool PushWork::defaultStep(const Step& s) const {
  return s.kind == Kind::kMoved && s.ref.starts_with(kHeads) &&
         std::string_view(s.ref).substr(kHeads.size()) == repo_.DefaultBranch;
}

void PushWork::SkipTo(std::size_t done, int mark) {
  const std::size_t was = next_;
  next_ = std::min(std::max(next_, done), steps_.size());
  if (next_ > was) mark_ = mark;
  if (next_ > 0) {
    before_.clear();
    after_.clear();
  }
  // The events of the steps skipped went on where the events' own step, or the default
  // branch's step or the last one, handed them: all of them after the events' step, those of
  // the steps before a default branch's step that ran.
  for (std::size_t i = handed_; i < next_; ++i) {
    if (steps_[i].kind == Kind::kEvents) handed_ = steps_.size();
    if (defaultStep(steps_[i])) handed_ = std::max(handed_, i + 1);
  }
  // Those of the step taken up again went on before it stopped.
  if (mark_ >= kEvents && next_ < steps_.size()) {
    handed_ = std::max(handed_, steps_[next_].kind == Kind::kEvents ? steps_.size() : next_ + 1);
  }
}

bool PushWork::Next(Server& srv) {
  if (next_ >= steps_.size()) return false;
  later_ = false;
  run(srv, steps_[next_]);
  if (later_) return true;
  ++next_;
  mark_ = kNone;
  sink_->Reached(next_, kNone);
  return true;
}

void PushWork::Flush(Server& srv) { flush(srv, std::min(next_ + 1, steps_.size())); }

void PushWork::flush(Server& srv, std::size_t upto) {
  if (upto <= handed_) return;
  std::vector<webhook::Event> events;
  for (std::size_t i = handed_; i < upto; ++i) {
    const Step& s = steps_[i];
    if (s.kind == Kind::kDeleted) {
      events.push_back(pushEvent(srv, pusher_.Username, s.ref, s.previous, kZeroID, repo_));
    } else if (s.kind == Kind::kMoved &&
               (s.ref.starts_with("refs/tags/") ||
                (s.ref.starts_with(kHeads) && s.ref.size() > kHeads.size()))) {
      events.push_back(pushEvent(srv, pusher_.Username, s.ref, s.previous, s.id, repo_));
    }
  }
  const std::size_t from = handed_;
  handed_ = upto;
  if (events.empty()) return;
  sink_->Events(srv, repo_, from, std::move(events));
  // Recorded before they go: a step run again after a kill hands them on no second time.
  mark_ = kEvents;
  sink_->Reached(next_, kEvents);
}

void PushWork::run(Server& srv, const Step& s) {
  const store::Repo& repo = repo_;
  const store::User& pusher = pusher_;
  auto bg = base::Context::Background();
  switch (s.kind) {
    case Kind::kCaches:
      repo_ = refsMovedNow(srv, repo_, before_, after_);
      before_.clear();
      after_.clear();
      return;
    case Kind::kEvents:
      // Every push event of the change, before anything its processing raises.
      flush(srv, steps_.size());
      return;
    case Kind::kForks:
      if (srv.Store)
        refreshForkMRs(srv, std::string_view(s.ref).substr(kHeads.size()), repo, pusher);
      return;
    case Kind::kStamp:
      // The push time was stamped when the change landed (refsMovedNow); the step keeps its
      // place so that the steps a journal entry counts stay the same.
      return;
    case Kind::kDeleted:
      return;  // Its event goes with the others.
    case Kind::kEnd: {
      Flush(srv);
      // Last, the source branches of the merge requests the change merged, each once; each
      // removal is a change of its own, behind this one. Those that timed out are tried again
      // in a later turn, a few times.
      std::vector<mergedSource> merged = sink_->TakeMerged(srv);
      if (merged.empty()) return;
      std::vector<mergedSource> left = dropMergedSources(srv, merged, repo_);
      if (left.empty()) return;
      if (++tries_ < kRemovalTries) {
        sink_->KeepMerged(srv, std::move(left));
        later_ = true;
      } else if (srv.Log) {
        for (const mergedSource& m : left)
          srv.Log->Warn("merged source branch stays: its removal timed out",
                        {{"repo", repo_.FullPath()}, {"branch", m.name}, {"tries", tries_}});
      }
      return;
    }
    case Kind::kMoved:
      break;
  }
  const std::string& ref = s.ref;
  const std::string& id = s.id;
  const std::string& previous = s.previous;
  if (ref.starts_with("refs/tags/")) {
    startPipeline(srv, bg, repo, peeled(srv, id, repo), ref, pusher.Username, store::kSourcePush,
                  previous, std::nullopt);
    // A tag counts as a contribution when the change created it.
    if (previous.empty()) recordContribution(srv, pusher.ID, repo.ID, "tag", ref);
    return;
  }
  if (!ref.starts_with(kHeads) || ref.size() == kHeads.size()) return;
  const std::string name = ref.substr(kHeads.size());
  const std::string commit = peeled(srv, id, repo);
  recordPushContributions(srv, {{ref, previous}}, {{ref, id}}, repo, pusher);
  startPipeline(srv, bg, repo, commit, ref, pusher.Username, store::kSourcePush, previous,
                std::nullopt);
  startMergeRequestPipelines(srv, bg, repo, commit, name, pusher.Username, previous);
  if (mark_ < kMRPushes) {
    recordMRPushes(srv, name, previous, id, repo, pusher);
    sink_->Reached(next_, kMRPushes);
  }
  for (mergedSource& m : markContainedMRs(srv, name, previous, id, repo, pusher))
    sink_->Merged(srv, std::move(m));
  rerunMergeRequestsOnTarget(srv, bg, repo, name, pusher.Username);
  // Closing keywords count only once their commits reach the default branch; the push event
  // of the branch, and of the refs before it, goes first.
  if (name == repo.DefaultBranch) {
    Flush(srv);
    issueops::closeIssuesOnPush(issueEnv(srv), previous, id, repo, pusher);
  }
}

void AfterPush(Server& srv, const store::Repo& repo, const store::User& pusher,
               const RefMap& before, const RefMap& after) {
  PushWork work(repo, pusher, before, after);
  while (work.Next(srv)) {
  }
}

}  // namespace wendrix::server
