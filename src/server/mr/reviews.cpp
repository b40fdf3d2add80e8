// Reviews and approvals as merge blockers.
#include "server/mr/reviews.h"

#include "http/request.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "store/members.h"
#include "store/merge_requests.h"
#include "store/repos.h"
#include "store/reviews.h"

namespace wendrix::server {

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
    if (n < policy.RequiredCount)
      blocks.push_back(
          tr(r, policy.RequiredCount == 1 ? "rev.summary.approvals.one" : "rev.summary.approvals",
             n, policy.RequiredCount));
  }
  auto reviews = store::ListReviews(*srv.Store, r.Context(), mr.ID);
  if (!reviews) return blocks;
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
  if (suggestion.empty() || mr.Status != store::MRStatus::kOpen || !role.CanWriteCode()) return;
  (void)store::UpsertReview(*srv.Store, ctx, repo.ID, mr.ID, user_id,
                            store::ReviewStatus::kChanges);
}

}  // namespace wendrix::server
