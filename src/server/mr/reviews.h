// Reviews and the approval policy as merge blockers (reviews.cpp): whose approvals count,
// how many valid approvals a merge request has, the translated reasons its reviews keep it
// from being merged, the reviews on its page and the review forms (postReview, dismissReview,
// and reopenMR beside them). Uses the store's review, approval and member families.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.h"
#include "base/context.h"
#include "http/fwd.h"
#include "store/approvals.h"

namespace wendrix::http {
class Request;
}  // namespace wendrix::http

namespace wendrix::store {
struct MergeRequest;
struct Repo;
}  // namespace wendrix::store

namespace wendrix::server {

class Server;
struct View;

// A maintainer's approval always counts; a developer's only when the policy lets developers
// approve; nobody else's.
bool approvalCounts(const access::Role& role, const store::ApprovalPolicy& policy);

// The approvals that count now: every "approved" review by someone other than the author
// whose current role counts under the policy. A reviewer whose role cannot be read is left
// out; reviews that cannot be read count as none.
int countApprovals(Server& srv, const base::Context& ctx, const store::ApprovalPolicy& policy,
                   const store::Repo& repo, const store::MergeRequest& mr);

// What the reviews block, in the request's language: nothing unless the merge request is open;
// then the missing approvals when the policy requires approvals, followed by every change
// request and rejection in review order. Read failures block nothing more.
std::vector<std::string> reviewBlocks(Server& srv, http::Request& r, const store::Repo& repo,
                                      const store::MergeRequest& mr);

// The merge request's reviews on its page ("Reviews": user id, user name, status and its
// label, oldest first) and what the viewer may do there: "CanReview" (developer or higher),
// "CanApprove" (the same, not the author, and an approval that counts; rules that cannot be
// read count as the defaults) and "CanDismiss" (maintainer), all only for a signed-in viewer of
// an open merge request. Read failures show no reviews.
void fillReviews(Server& srv, http::Request& r, View& v, const access::Role& role,
                 const store::Repo& repo, const store::MergeRequest& mr);

// POST /{owner}/{repo}/-/merge-requests/{number}/reviews: the signed-in user's review.
void postReview(Server& srv, http::ResponseWriter& w, http::Request& r);
// POST .../reviews/dismiss: a maintainer sets aside the review of "user_id".
void dismissReview(Server& srv, http::ResponseWriter& w, http::Request& r);
// POST .../reopen: the author or a maintainer reopens a closed merge request.
void reopenMR(Server& srv, http::ResponseWriter& w, http::Request& r);

// A suggestion on an open merge request asks for changes: the commenter's review becomes
// "changes", replacing an earlier approval. Only for a role that may post reviews (developer
// or maintainer): a reader's suggestion must not place a blocker only a maintainer can lift.
// A failure is not reported; the comment is stored already.
void noteRequestsChanges(Server& srv, const base::Context& ctx, const access::Role& role,
                         std::int64_t user_id, std::string_view suggestion, const store::Repo& repo,
                         const store::MergeRequest& mr);

}  // namespace wendrix::server
