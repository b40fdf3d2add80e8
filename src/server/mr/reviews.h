// Reviews and the approval policy as merge blockers (reviews.cpp): whose approvals count,
// how many valid approvals a merge request has, and the translated reasons its reviews keep it
// from being merged. Uses the store's review, approval and member families.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.h"
#include "base/context.h"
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

// A suggestion on an open merge request asks for changes: the commenter's review becomes
// "changes", replacing an earlier approval. Only for a role that may post reviews (developer
// or maintainer): a reader's suggestion must not place a blocker only a maintainer can lift.
// A failure is not reported; the comment is stored already.
void noteRequestsChanges(Server& srv, const base::Context& ctx, const access::Role& role,
                         std::int64_t user_id, std::string_view suggestion, const store::Repo& repo,
                         const store::MergeRequest& mr);

}  // namespace wendrix::server
