// Merging a merge request.
#include "server/mr/mr_merge.h"

#include "access/patterns.h"
#include "access/roles.h"
#include "base/strings.h"
#include "gitrepo/commit.h"
#include "gitrepo/merge.h"
#include "http/request.h"
#include "issueops/closing.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/push.h"
#include "server/core/server.h"
#include "server/mr/mr_area.h"
#include "server/mr/mr_blocks.h"
#include "server/mr/mr_forms.h"
#include "server/mr/mr_merged.h"
#include "server/mr/mr_ops.h"
#include "server/mr/mr_pipelines.h"
#include "server/repo/refops.h"
#include "store/forks.h"
#include "store/merge_requests.h"
#include "store/mr_events.h"
#include "store/patterns.h"

namespace wendrix::server {

namespace {

Result<store::MergeRequest> openByNumber(Server& srv, const base::Context& ctx,
                                         const store::Repo& repo, std::int64_t number) {
  auto mr = store::MergeRequestByNumber(*srv.Store, ctx, repo.ID, number);
  if (!mr) return Fail(notFound(mr.error()));
  if (mr->Status != store::MRStatus::kOpen) return Fail(notFound());
  return mr;
}

// The notice of a merge by why the source branch stays ("" when it was deleted).
std::string noticeOf(std::string_view skip) {
  if (skip.empty()) return "flash.mergedDeleted";
  if (skip == "missing") return "flash.mergedKeptMissing";
  if (skip == "default") return "flash.mergedKeptDefault";
  if (skip == "protected") return "flash.mergedKeptProtected";
  if (skip == "forbidden") return "flash.mergedKeptRights";
  return "flash.mergedKeptError";
}

}  // namespace

Result<mergeOutcome> opMergeMR(Server& srv, http::Request& r, const store::User& user,
                               const store::Repo& repo, std::int64_t number,
                               const mergeChoice& choice) {
  const base::Context& ctx = r.Context();
  const access::Role role = TRY(repoRole(srv, ctx, user, repo));
  store::MergeRequest first = TRY(openByNumber(srv, ctx, repo, number));
  // A second merge of the same request waits here for the first, then finds it merged.
  auto hold = mrArea(srv).HoldMerge(ctx, first.ID);
  if (!hold) return Fail(opError(500, hold.error()));
  // A request from a fork merges the fork's branch as it stands now: the processing of the
  // fork's pushes that landed, which copies the branch here, comes first, within a bound.
  if (auto from = store::MRForkSource(*srv.Store, ctx, first.ID); from && from->RepoID != 0) {
    if (!settleRefs(srv, ctx, from->RepoID) && srv.Log)
      srv.Log->Warn("merge of a fork's request goes ahead of the fork's earlier pushes",
                    {{"repo", repo.FullPath()}, {"mr", first.Number}});
  }
  store::MergeRequest mr = TRY(openByNumber(srv, ctx, repo, number));

  auto patterns = store::ProtectedPatterns(*srv.Store, ctx, repo.ID);
  if (!patterns) return Fail(opError(400, patterns.error()));
  if (!role.CanMerge(access::BranchProtected(*patterns, mr.TargetBranch)))
    return Fail(opError(403, Error::Localised("err.targetAccess")));

  mr.RemoveSourceBranch = choice.remove.value_or(!choice.explicit_ && mr.RemoveSourceBranch);
  mr.Squash = choice.squash.value_or(!choice.explicit_ && mr.Squash);
  mr.SquashMessage = choice.message.value_or(choice.explicit_ ? "" : mr.SquashMessage);
  if (auto stored = store::SetMergeOptions(*srv.Store, ctx, mr.ID, mr.RemoveSourceBranch, mr.Squash,
                                           mr.SquashMessage);
      !stored) {
    return Fail(opError(400, stored.error()));
  }

  const std::vector<std::string> blockers = mergeBlocks(srv, r, repo, mr);
  const bool forced = choice.force && role.CanManageSettings();
  if (!blockers.empty() && !forced) {
    return Fail(opError(409, Error::Localised("err.mrBlocked", {base::Join(blockers, " ")})));
  }
  if (!blockers.empty() && !choice.confirm) {
    return Fail(opError(409, Error::Localised("mr.force.need")));
  }
  // The texts whose closing keywords count, read before the merge moves the branches.
  const auto& issue_env = mrArea(srv).IssueEnv;
  std::optional<issueops::Env> env;
  std::vector<std::string> close_texts;
  if (issue_env) {
    env = issue_env();
    close_texts = issueops::mergeCloseTexts(*env, ctx, repo, mr);
  }

  const std::string storage = srv.StoragePath();
  auto scratch = gitrepo::ScratchDir(srv.StateDir, storage, "merge");
  if (!scratch) return Fail(opError(500, scratch.error()));
  const std::string dir = TRY(repoDir(srv, repo));
  // The source branch may be removed afterwards only while it still points here.
  const std::string source_head = branchHead(srv, ctx, dir, mr.SourceBranch);
  // What the merge takes in is recorded against the target as it stands before it.
  const std::string target_before = branchHead(srv, ctx, dir, mr.TargetBranch);
  gitrepo::MergeRequest req;
  req.squash = mr.Squash;
  req.source = mr.SourceBranch;
  req.target = mr.TargetBranch;
  req.name = user.Username;
  req.email = commitEmail(srv, user);
  const std::string squash_message = base::Trim(mr.SquashMessage);
  req.message = mr.Squash ? (squash_message.empty() ? mr.Title : squash_message)
                          : "Merge branch '" + mr.SourceBranch + "' into '" + mr.TargetBranch + "'";
  req.role = role.Value();
  req.protected_branches = *patterns;
  // The push processing marks a merge that contains the source head merged, as for any push,
  // after the change's push events, and leaves the source branch to this operation while the
  // hold lasts.
  Status merged = postReceive(
      srv, [&] { return gitrepo::Merge(ctx, srv.Git, dir, scratch->path(), req); }, repo, user);
  if (!merged) return Fail(opError(400, merged.error()));

  // Once pushed, the merge is done: what follows reports nothing as an error. The processing
  // follows in the repository's order; the answer waits for it only until the request is
  // marked merged, and within the queue's bound.
  auto marked = [&] {
    auto seen = store::MergeRequestByID(*srv.Store, ctx, repo.ID, mr.ID);
    return seen && seen->Status != store::MRStatus::kOpen;
  };
  if (!settleRefs(srv, ctx, repo.ID, marked) && srv.Log)
    srv.Log->Info("merge answered before the repository's changes were processed",
                  {{"repo", repo.FullPath()}, {"mr", mr.Number}});
  auto now = store::MergeRequestByID(*srv.Store, ctx, repo.ID, mr.ID);
  if (!now || now->Status != store::MRStatus::kMerged) {
    // A squash does not contain the source's commits, so no push processing finds it; nor has
    // the processing come yet behind a backlog. Only the call that moves the request out of
    // "open" records what follows, so a processing that comes meanwhile adds nothing twice.
    auto moved = store::MarkMergeRequestMerged(*srv.Store, ctx, mr.ID, source_head, target_before);
    if (!moved || *moved) {
      if (!moved)
        (void)store::SetMergeRequestStatus(*srv.Store, ctx, mr.ID, store::MRStatus::kMerged);
      const std::string head = branchHead(srv, ctx, dir, mr.TargetBranch);
      (void)store::AddMREvent(*srv.Store, ctx, repo.ID, mr.ID, user.ID, store::MREventKind::kMerged,
                              shaLike(head) ? head : "");
      mr.Status = store::MRStatus::kMerged;
      mrHook(srv, user.Username, "merged", "", repo, mr);
    }
  }
  if (env) {
    issueops::closeIssueNumbers(*env, ctx, issueops::closingNumbers(close_texts), repo, user);
  }
  if (forced && !blockers.empty()) {
    (void)store::AddMREvent(*srv.Store, ctx, repo.ID, mr.ID, user.ID, store::MREventKind::kForced,
                            base::Join(blockers, "\n"));
  }
  mergeOutcome out;
  if (!mr.RemoveSourceBranch) {
    out.notice = "flash.merged";
    out.skip = "disabled";
    return out;
  }
  out.branch = mr.SourceBranch;
  out.skip = deleteMergedSource(srv, ctx, role, mr.SourceBranch, source_head, user, repo);
  out.removed = out.skip.empty();
  out.notice = noticeOf(out.skip);
  return out;
}

mergeChoice formMergeChoice(http::Request& r) {
  auto on = [&](std::string_view key) { return r.FormValue(key) == "1"; };
  mergeChoice c;
  c.explicit_ = true;
  c.remove = on("remove_source_branch");
  c.squash = on("squash");
  c.message = r.FormValue("squash_commit_message");
  c.force = on("force");
  c.confirm = on("confirm_force");
  return c;
}

void mergeMR(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto f = mrForm(srv, w, r, access::kDeveloper);
  if (!f) return;
  keepDraft(r, r.FormValue("force") == "1" ? "merge-force" : "merge",
            {"remove_source_branch", "squash", "squash_commit_message"});
  auto out = opMergeMR(srv, r, f->g.user, f->g.repo, f->number, formMergeChoice(r));
  if (!srv.uiOK(w, r, f->back, out ? Status{} : Status(Fail(out.error())))) return;
  const std::string notice =
      out->branch.empty() ? tr(r, out->notice) : tr(r, out->notice, out->branch);
  srv.redirect(w, r, f->back, notice, "");
}

}  // namespace wendrix::server
