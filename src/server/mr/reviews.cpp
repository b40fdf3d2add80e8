// Reviews and approvals as merge blockers.
#include "server/mr/reviews.h"

#include "http/request.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/mr/mr_forms.h"
#include "server/mr/mr_ops.h"
#include "store/members.h"
#include "store/merge_requests.h"
#include "store/repos.h"
#include "store/reviews.h"

namespace wendrix::server {

// Turns the stored reviews of a merge request into a count of approvals, a list of blocking
// reasons and the rows of its page, and handles the review, dismissal and reopen forms. The role
// rule below feeds both the count and the page's approve permission, so changing it moves both
// together. Each count looks up the reviewers' present roles, so a lost role removes an approval
// without the review being touched. The form handlers share one path: mrForm, the operation, uiOK,
// then the redirect.
bool approvalCounts(const access::Role& role, const store::ApprovalPolicy& policy) {
  if (role.Rank() >= 4) return true;
  return policy.DevelopersApprove && role.Rank() == 3;
}

int countApprovals(Server& srv, const base::Context& ctx, const store::ApprovalPolicy& policy,
                   const store::Repo& repo, const store::MergeRequest& mr) {
  auto reviews = store::ListReviews(*srv.Store, ctx, mr.ID);
  if (!reviews) return 0;
  int n = 0;
  for (const store::Review& rv : *reviews) {
    // Approvals by the author, by one reviewer of rank 4 and by one of rank 3 give n = 1 with
    // DevelopersApprove off and 2 with it on. The filter comes first, so roles are looked up only
    // for reviews that might count.
    if (rv.Status != store::ReviewStatus::kApproved || rv.UserID == mr.AuthorID) continue;
    auto role = store::EffectiveRole(*srv.Store, ctx, rv.UserID, repo.ID);
    if (role && approvalCounts(*role, policy)) ++n;
  }
  return n;
}

std::vector<std::string> reviewBlocks(Server& srv, http::Request& r, const store::Repo& repo,
                                      const store::MergeRequest& mr) {
  std::vector<std::string> blocks;
  if (mr.Status != store::MRStatus::kOpen) return blocks;
  auto applied = store::EffectiveApproval(*srv.Store, r.Context(), repo);
  if (!applied) return blocks;
  const store::ApprovalPolicy& policy = applied->Policy;
  if (policy.MaintainerRequired) {
    const int n = countApprovals(srv, r.Context(), policy, repo, mr);
    // With RequiredCount 2 and one counted approval, one reason is added, carrying 1 and 2. The
    // singular wording depends on the required number, not on n, and a RequiredCount of 0 adds
    // nothing.
    if (n < policy.RequiredCount)
      blocks.push_back(
          tr(r, policy.RequiredCount == 1 ? "rev.summary.approvals.one" : "rev.summary.approvals",
             n, policy.RequiredCount));
  }
  auto reviews = store::ListReviews(*srv.Store, r.Context(), mr.ID);
  if (!reviews) return blocks;
  // Runs whether or not the policy requires approvals, and no role is checked here: a change
  // request or rejection blocks whatever the count above says.
  for (const store::Review& rv : *reviews) {
    if (rv.Status == store::ReviewStatus::kChanges)
      blocks.push_back(tr(r, "rev.summary.changes", rv.Username));
    else if (rv.Status == store::ReviewStatus::kRejected)
      blocks.push_back(tr(r, "rev.summary.rejected", rv.Username));
  }
  return blocks;
}

void noteRequestsChanges(Server& srv, const base::Context& ctx, const access::Role& role,
                         std::int64_t user_id, std::string_view suggestion, const store::Repo& repo,
                         const store::MergeRequest& mr) {
  // A plain comment, without a suggestion, returns here and so leaves the commenter's earlier
  // review as it was.
  if (suggestion.empty() || mr.Status != store::MRStatus::kOpen || !role.CanWriteCode()) return;
  (void)store::UpsertReview(*srv.Store, ctx, repo.ID, mr.ID, user_id,
                            store::ReviewStatus::kChanges);
}

void fillReviews(Server& srv, http::Request& r, View& v, const access::Role& role,
                 const store::Repo& repo, const store::MergeRequest& mr) {
  tmpl::List rows;
  for (const store::Review& rv :
       store::ListReviews(*srv.Store, r.Context(), mr.ID).value_or(std::vector<store::Review>{})) {
    // The status text is also the end of the message key for the label, so a new status needs a
    // message named "rev." plus its text.
    const std::string status(store::ReviewStatusText(rv.Status));
    rows.push_back(tmpl::Value(tmpl::Map{{"UserID", rv.UserID},
                                         {"Username", rv.Username},
                                         {"Status", status},
                                         {"Label", tr(r, "rev." + status)}}));
  }
  v.Set("Reviews", tmpl::Value(std::move(rows)));
  bool can_review = false, can_approve = false, can_dismiss = false;
  if (v.User && mr.Status == store::MRStatus::kOpen) {
    can_review = role.Rank() >= 3;
    // Rules that cannot be read count as the defaults, under which only maintainers approve.
    auto applied = store::EffectiveApproval(*srv.Store, r.Context(), repo);
    const store::ApprovalPolicy policy = applied ? applied->Policy : store::ApprovalPolicy{};
    // The author at rank 4 may review but not approve; another viewer at rank 3 may approve only
    // if the policy has DevelopersApprove set.
    can_approve = can_review && v.User->ID != mr.AuthorID && approvalCounts(role, policy);
    can_dismiss = role.Rank() >= 4;
  }
  v.Set("CanReview", can_review);
  v.Set("CanApprove", can_approve);
  v.Set("CanDismiss", can_dismiss);
}

void postReview(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto f = mrForm(srv, w, r, access::kDeveloper);
  if (!f) return;
  Status done = opReview(srv, r.Context(), f->g.user, f->g.repo, f->number, r.FormValue("status"));
  if (!srv.uiOK(w, r, f->back, done)) return;
  srv.redirect(w, r, f->back, tr(r, "flash.saved"), "");
}

void dismissReview(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto f = mrForm(srv, w, r, access::kMaintainer);
  if (!f) return;
  Status done =
      opDismissReview(srv, r.Context(), f->g.user, f->g.repo, f->number, formInt(r, "user_id"));
  if (!srv.uiOK(w, r, f->back, done)) return;
  srv.redirect(w, r, f->back, tr(r, "flash.saved"), "");
}

void reopenMR(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // Read access is enough to get in because an author may hold no higher role.
  auto f = mrForm(srv, w, r, access::kReadonly);
  if (!f) return;
  // The last argument, true, makes this call reopen the merge request.
  Status done = opCloseMR(srv, r.Context(), f->g.user, f->g.repo, f->number, true);
  if (!srv.uiOK(w, r, f->back, done)) return;
  srv.redirect(w, r, f->back, tr(r, "flash.reopened"), "");
}

}  // namespace wendrix::server
