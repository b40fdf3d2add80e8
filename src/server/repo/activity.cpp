// Contributions: counting, the history back-fill and the records pushes leave.
#include "server/repo/activity.h"

#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "gitrepo/bare.h"
#include "gitrepo/read.h"
#include "server/core/server.h"
#include "store/contributions.h"
#include "store/pushers.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {

namespace {

constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kCommit = "commit";

// The size test rejects the bare prefix: "refs/heads/" has 11 characters and fails, while
// "refs/heads/x" has 12 and passes. Tags and other refs fail on the prefix.
bool isBranch(std::string_view ref) {
  return ref.size() > kHeads.size() && ref.starts_with(kHeads);
}

// Without a logger the failure is dropped silently, so callers must not count on it being
// reported.
void logFailure(Server& srv, std::string_view msg, const Error& err) {
  if (srv.Log) srv.Log->Error(msg, {base::ErrAttr(err)});
}

// The user an author e-mail names (0: nobody), each distinct e-mail looked up once.
class AuthorCache {
 public:
  // Keeps references to the server and the context, so both must outlive the cache; the callers
  // here create it on the stack for one run.
  AuthorCache(Server& srv, const base::Context& ctx) : srv_(srv), ctx_(ctx) {}
  std::int64_t operator()(const std::string& email) {
    // The 0 goes in before the lookup, so an unknown address and a failed lookup both stay 0 for
    // the cache's lifetime and are not queried again.
    auto [it, fresh] = ids_.try_emplace(email, 0);
    if (fresh) {
      if (auto u = store::UserByGitEmail(*srv_.Store, ctx_, email)) it->second = u->ID;
    }
    return it->second;
  }

 private:
  Server& srv_;
  const base::Context& ctx_;
  std::unordered_map<std::string, std::int64_t> ids_;
};

// A commit time of zero or below is replaced by the current time, so such a commit counts on the
// day it is recorded.
base::Time commitTime(std::int64_t unix_seconds) {
  return unix_seconds > 0 ? base::FromUnix(unix_seconds) : base::Now();
}

}  // namespace

// Keeps the order of repos. When the viewer's list cannot be read the result is empty, so a store
// error hides repositories rather than exposing them.
std::vector<std::int64_t> visibleIDs(Server& srv, const base::Context& ctx, std::int64_t viewer_id,
                                     const std::vector<store::Repo>& repos) {
  auto ids = store::ListRepoIDs(*srv.Store, ctx, viewer_id);
  if (!ids) return {};
  std::unordered_set<std::int64_t> visible(ids->begin(), ids->end());
  std::vector<std::int64_t> out;
  for (const store::Repo& r : repos) {
    if (visible.contains(r.ID)) out.push_back(r.ID);
  }
  return out;
}

activity::Calendar heatmap(Server& srv, const base::Context& ctx, std::int64_t user_id,
                           const std::vector<std::int64_t>& repo_ids, std::string_view lang,
                           base::Time now) {
  if (base::IsZero(now)) now = base::Now();
  // Must run before the times are read, or a repository not yet back-filled would lack its older
  // commits in this calendar.
  syncRepos(srv, ctx, repo_ids);
  // One year and three days back covers every day the calendar shows in any zone.
  base::Time since = now - std::chrono::days(365 + 3);
  activity::DayCounts counts;
  if (!repo_ids.empty()) {
    auto times = store::ContributionTimes(*srv.Store, ctx, user_id, repo_ids, since);
    // A failed read leaves the counts empty, and the calendar is still built, without
    // contributions.
    if (times) {
      for (base::Time t : *times) ++counts[activity::DayText(t)];
    }
  }
  return activity::Build(now, &counts, lang);
}

void syncRepos(Server& srv, const base::Context& ctx, const std::vector<std::int64_t>& repo_ids) {
  if (srv.StoragePath().empty()) return;
  for (std::int64_t id : repo_ids) {
    auto synced = store::ContributionSynced(*srv.Store, ctx, id);
    // An unreadable mark is treated like a finished one: the repository is skipped in this call.
    if (!synced || *synced) continue;
    auto repo = store::RepoByID(*srv.Store, ctx, id);
    if (!repo) continue;
    // The mark is set only after success, so a repository whose back-fill failed is tried again on
    // the next call, and the others in the list still get their turn.
    if (auto done = backfillRepo(srv, ctx, *repo); !done) {
      logFailure(srv, "bijdragen", done.error());
      continue;
    }
    (void)store::MarkContributionSynced(*srv.Store, ctx, id);
  }
}

Status backfillRepo(Server& srv, const base::Context& ctx, const store::Repo& repo) {
  const std::string dir = TRY(gitrepo::Dir(srv.StoragePath(), repo.OwnerPath, repo.Name));
  // Plain checks instead of TRY: g++ 12 warns falsely (stringop-overflow) on moving these maps
  // out of their results.
  // Every branch's commits by one git run, each commit once: a run per branch would cost a
  // repository of many branches one history walk each.
  auto commits = gitrepo::BranchCommits(ctx, srv.Git, dir);
  if (!commits) return Fail(commits.error());
  auto pushers = store::PushersByRepo(*srv.Store, ctx, repo.ID);
  if (!pushers) return Fail(pushers.error());
  std::vector<store::Contribution> rows;
  AuthorCache author(srv, ctx);
  for (const gitrepo::PushedCommit& c : *commits) {
    std::int64_t user_id = author(c.Email);
    // The author's account comes first, then the recorded pusher of that SHA. With no account for
    // the e-mail and user 7 recorded as pusher, the row goes to 7; with neither, the commit is
    // left out.
    if (user_id == 0) {
      if (auto p = pushers->find(c.SHA); p != pushers->end()) user_id = p->second.UserID;
    }
    if (user_id == 0) continue;
    rows.push_back({user_id, repo.ID, std::string(kCommit), c.SHA, commitTime(c.Unix)});
  }
  if (rows.empty()) return {};
  return store::AddContributions(*srv.Store, ctx, rows);
}

// Compares the refs before and after a push and records the commits of the branches that moved. It
// returns nothing: failures are logged or end the work quietly, so the push itself is not
// affected.
void recordPushContributions(Server& srv, const RefMap& before, const RefMap& after,
                             const store::Repo& repo, const store::User& pusher) {
  if (srv.Store == nullptr || pusher.ID == 0 || after.empty()) return;
  std::string storage = srv.StoragePath();
  if (storage.empty()) return;
  // The push's own request may end before this does.
  const base::Context ctx = base::Context::Background();
  auto placed = gitrepo::Dir(storage, repo.OwnerPath, repo.Name);
  if (!placed) return;
  const std::string dir = *placed;
  std::vector<store::PushAuthor> authors;
  std::vector<store::Contribution> rows;
  AuthorCache author(srv, ctx);
  for (const auto& [name, tip] : after) {
    auto old = before.find(name);
    std::string old_tip = old == before.end() ? "" : old->second;
    // A new branch has an empty old tip and goes on; an unchanged branch or a tag is skipped. A
    // deleted branch has no entry in after, so the loop never reaches it.
    if (old_tip == tip || !isBranch(name)) continue;
    auto commits = gitrepo::CommitsSince(ctx, srv.Git, dir, old_tip, tip);
    if (!commits) {
      logFailure(srv, "bijdragen", commits.error());
      continue;
    }
    for (const gitrepo::PushedCommit& c : *commits) {
      // Noted for each commit, even when the author has an account, since the contribution row
      // alone does not tell who pushed it.
      authors.push_back({c.SHA, c.Name, c.Email});
      std::int64_t user_id = author(c.Email);
      // Unlike the back-fill, no commit is dropped here: an author without an account leaves the
      // contribution to the pusher.
      if (user_id == 0) user_id = pusher.ID;
      rows.push_back({user_id, repo.ID, std::string(kCommit), c.SHA, commitTime(c.Unix)});
    }
  }
  // The two writes are independent; if the pushers cannot be stored, the contributions are still
  // added.
  if (auto kept = store::RememberPushers(*srv.Store, ctx, repo.ID, pusher.ID, authors); !kept) {
    logFailure(srv, "pusher", kept.error());
  }
  if (auto added = store::AddContributions(*srv.Store, ctx, rows); !added) {
    logFailure(srv, "bijdragen", added.error());
  }
}

// Records a single contribution of a kind the caller names. Missing ids or texts make it a no-op,
// and the background context keeps the write from ending with the caller's request.
void recordContribution(Server& srv, std::int64_t user_id, std::int64_t repo_id,
                        std::string_view kind, std::string_view ref, base::Time at) {
  if (srv.Store == nullptr || user_id == 0 || repo_id == 0 || kind.empty() || ref.empty()) return;
  if (base::IsZero(at)) at = base::Now();
  auto added =
      store::AddContributions(*srv.Store, base::Context::Background(),
                              {{user_id, repo_id, std::string(kind), std::string(ref), at}});
  if (!added) logFailure(srv, "bijdragen", added.error());
}

}  // namespace wendrix::server
