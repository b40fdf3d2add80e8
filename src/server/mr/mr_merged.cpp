// Merged merge requests and their source branches.
#include "server/mr/mr_merged.h"

#include <chrono>
#include <set>

#include "access/patterns.h"
#include "base/strings.h"
#include "gitrepo/history.h"
#include "gitrepo/read.h"
#include "gitrepo/ref_intent.h"
#include "gitrepo/run.h"
#include "issueops/closing.h"
#include "server/core/push.h"
#include "server/core/server.h"
#include "server/mr/mr_area.h"
#include "server/mr/mr_ops.h"
#include "server/mr/mr_pipelines.h"
#include "server/repo/refops.h"
#include "store/members.h"
#include "store/mr_events.h"
#include "store/patterns.h"
#include "store/pushers.h"

namespace wendrix::server {

namespace {

// Git and the store get this long in the processing after a push, whose context no request
// ends, so a git that hangs never holds a push for ever.
constexpr auto kAfterPushLimit = std::chrono::seconds(60);

// Who first pushed the commit, by id and user name; the empty user when nobody known did.
store::User pusherOf(Server& srv, const base::Context& ctx, const store::Repo& repo,
                     const std::string& commit) {
  auto pushers = store::PushersBySHA(*srv.Store, ctx, repo.ID, {commit});
  if (!pushers) return {};
  auto it = pushers->find(commit);
  if (it == pushers->end() || it->second.UserID == 0) return {};
  store::User u;
  u.ID = it->second.UserID;
  u.Username = it->second.Username;
  return u;
}

// Closes the issues the merge request's description names after a closing keyword. Its own
// commits are in the target by now, so the range the merge would read is empty; pushed commits
// on the default branch are scanned by the push's own closing step.
void closeMergedMR(Server& srv, const base::Context& ctx, const store::Repo& repo,
                   const store::User& user, const store::MergeRequest& mr) {
  const auto& issue_env = mrArea(srv).IssueEnv;
  if (!issue_env) return;
  const std::string texts[] = {mr.Description};
  issueops::closeIssueNumbers(issue_env(), ctx, issueops::closingNumbers(texts), repo, user);
}

}  // namespace

std::optional<mergedSource> markIfContained(Server& srv, const base::Context& ctx,
                                            const std::string& dir, const std::string& target_in,
                                            const std::string& before, bool from_push,
                                            const store::Repo& repo, const store::User& user_in,
                                            const store::MergeRequest& mr) {
  const std::string target =
      target_in.empty() ? branchHead(srv, ctx, dir, mr.TargetBranch) : target_in;
  const std::string source = branchHead(srv, ctx, dir, mr.SourceBranch);
  if (target.empty() || source.empty()) return std::nullopt;
  if (!gitrepo::IsAncestor(ctx, srv.Git, dir, source, target)) return std::nullopt;
  const store::User user = user_in.ID != 0 ? user_in : pusherOf(srv, ctx, repo, target);
  // Only the call that moves the request out of "open" records what follows, so two
  // detections at once give one event.
  // What it merged: its source head, since the target before the change that took it in. Where
  // that change is not known (a page found the source in its target), nothing is recorded and
  // the request is read as one merged before such records were kept.
  const bool known = !before.empty() && !gitrepo::allZero(before);
  auto moved = store::MarkMergeRequestMerged(*srv.Store, ctx, mr.ID, known ? source : "",
                                             known ? before : "");
  if (!moved || !*moved) return std::nullopt;
  (void)store::AddMREvent(*srv.Store, ctx, repo.ID, mr.ID, user.ID, store::MREventKind::kMerged,
                          shaLike(target) ? target : "");
  store::MergeRequest merged = mr;
  merged.Status = store::MRStatus::kMerged;
  mrHook(srv, user.Username, "merged", "", repo, merged);
  closeMergedMR(srv, ctx, repo, user, merged);
  // A page view removes no branch: a GET by anyone must not delete a branch in someone's name.
  // A running merge removes its own source once it has pushed.
  if (!from_push || mergingMR(srv, mr.ID)) return std::nullopt;
  return mergedSourcePlan(srv, ctx, repo, user, merged, source);
}

std::vector<mergedSource> markContainedMRs(Server& srv, std::string_view branch,
                                           const std::string& old_id, const std::string& new_id,
                                           const store::Repo& repo, const store::User& pusher) {
  std::vector<mergedSource> plans;
  const std::string dir = repoDir(srv, repo).value_or("");
  if (!srv.Store || dir.empty() || branch.empty() || gitrepo::allZero(new_id)) return plans;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAfterPushLimit);
  auto mrs = store::OpenMergeRequestsByTarget(*srv.Store, ctx, repo.ID, branch);
  if (mrs) {
    for (const store::MergeRequest& mr : *mrs) {
      if (auto plan = markIfContained(srv, ctx, dir, new_id, old_id, true, repo, pusher, mr))
        plans.push_back(std::move(*plan));
    }
  }
  cancel();
  return plans;
}

void absorbMergedMRs(Server& srv, const base::Context& ctx, const store::Repo& repo) {
  const std::string dir = repoDir(srv, repo).value_or("");
  if (dir.empty() || !srv.Store) return;
  // A change whose processing is still to come marks what it merged itself, as its pusher,
  // and removes the source branches that asked for it: a view leaves that to it.
  if (refsPending(srv, repo.ID)) return;
  auto mrs = store::ListMergeRequests(*srv.Store, ctx, repo.ID);
  if (!mrs) return;
  for (const store::MergeRequest& mr : *mrs) {
    if (mr.Status == store::MRStatus::kOpen)
      (void)markIfContained(srv, ctx, dir, "", "", false, repo, {}, mr);
  }
}

std::optional<mergedSource> mergedSourcePlan(Server& srv, const base::Context& ctx,
                                             const store::Repo& repo, const store::User& user,
                                             const store::MergeRequest& mr,
                                             const std::string& head) {
  const std::string source = base::Trim(mr.SourceBranch);
  if (!mr.RemoveSourceBranch || user.ID == 0 || source.empty() ||
      source == base::Trim(mr.TargetBranch)) {
    return std::nullopt;
  }
  auto role = store::EffectiveRole(*srv.Store, ctx, user.ID, repo.ID);
  if (!role) return std::nullopt;
  return mergedSource{user, *role, source, head};
}

std::vector<mergedSource> dropMergedSources(Server& srv, const std::vector<mergedSource>& plans,
                                            const store::Repo& repo) {
  std::vector<mergedSource> left;
  std::set<std::string, std::less<>> done;
  for (const mergedSource& plan : plans) {
    if (plan.name.empty() || !done.insert(plan.name).second) continue;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAfterPushLimit);
    const std::string why =
        deleteMergedSource(srv, ctx, plan.role, plan.name, plan.head, plan.user, repo);
    // A git or store call cut short by the time limit reads as any reason ("missing" too).
    const bool timed_out = !why.empty() && ctx.Done();
    cancel();
    if (timed_out) {
      left.push_back(plan);
    } else if (why.empty() || why == "missing") {
      continue;
    }
    if (srv.Log) {
      srv.Log->Log(timed_out || why == "error" ? base::Level::kWarn : base::Level::kInfo,
                   "merged source branch stays",
                   {{"repo", repo.FullPath()},
                    {"branch", plan.name},
                    {"reason", timed_out ? std::string("timed out") : why}});
    }
  }
  return left;
}

std::string deleteMergedSource(Server& srv, const base::Context& ctx, const access::Role& role,
                               std::string_view branch, const std::string& head,
                               const store::User& user, const store::Repo& repo) {
  const std::string name = base::Trim(branch);
  auto placed = repoDir(srv, repo);
  if (!placed) return "missing";
  const std::string& dir = *placed;
  const std::string ref = "refs/heads/" + name;
  const std::string current = name.empty() ? "" : branchHead(srv, ctx, dir, name);
  if (current.empty()) return "missing";
  if (name == repo.DefaultBranch) return "default";
  auto patterns = store::ProtectedPatterns(*srv.Store, ctx, repo.ID);
  if (!patterns) return "error";
  if (access::BranchProtected(*patterns, name)) return "protected";
  if (!role.CanWriteCode()) return "forbidden";
  // git deletes the ref only while it still names the merged commit.
  const std::string expected = head.empty() ? current : head;
  Status deleted = postReceive(
      srv,
      [&]() -> Result<gitrepo::RefChanges> {
        gitrepo::RefChanges gone;
        gone.Add(ref, expected, "");
        gitrepo::AboutToMove(gone);
        TRY(gitrepo::run(ctx, srv.Git, std::nullopt,
                         gitrepo::WithRevs({"-C", dir, "update-ref", "-d"}, {ref, expected})));
        return gone;
      },
      repo, user);
  return deleted ? "" : "error";
}

}  // namespace wendrix::server
