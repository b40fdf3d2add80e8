// Merge requests from a fork to its upstream (fork_mr.cpp): the fork's branch is copied, forced,
// into the upstream as the mirror branch "forks/<fork id>/<branch>" and the merge request opened
// there from it (opCreateForkMR); each later push that moves the fork's branch copies it again
// inside the upstream's after-push processing (refreshForkMRs). The form on the fork's new
// merge-request page and the API row. Uses forks, mr_ops, mr_api and the store's fork links.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/merge_requests.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

struct ForkMRMade {
  store::Repo Upstream;
  store::MergeRequest MR;
};

// The mirror branch of a fork's branch in its upstream.
std::string mirrorBranch(std::int64_t fork_id, std::string_view branch);

// Whether the user may publish the fork's branches in its upstream, as opening a request from
// the fork needs: developer or maintainer on the fork. A failed lookup counts as no.
bool mayPublishFork(Server& srv, const base::Context& ctx, std::int64_t user_id,
                    std::int64_t fork_id);

// Opens a merge request in the fork's upstream from the fork's source branch into the target
// (the upstream's default branch when blank). 404 when the actor may not read the fork, 400
// "err.notFork", 403 "err.upstreamNoAccess", 403 "err.upstreamMRRole" below developer in the
// upstream, 400 "err.branches" for unsafe names, 404 "err.upstreamBranch" for a missing source
// or target, 400 "err.branchIsTag" when a tag of the upstream has the mirror branch's name
// (the copy is not made beside it), 500 when the copy fails otherwise; then whatever opCreateMR
// answers.
Result<ForkMRMade> opCreateForkMR(Server& srv, const base::Context& ctx, const store::User& actor,
                                  const store::Repo& fork, std::string_view source,
                                  std::string_view target, std::string_view title,
                                  std::string_view description, bool draft);

// After a push created or moved the fork's branch: each open merge request fed by it gets its
// mirror copied again, for a pusher who may read the upstream, while the request's author may
// still publish the fork's branches. Reports nothing.
void refreshForkMRs(Server& srv, std::string_view branch, const store::Repo& fork,
                    const store::User& pusher);

// POST /{owner}/{repo}/-/upstream-merge-requests and its API row. A refused form goes back to
// the fork's new-merge-request page with the refusal and what was typed, whatever its status.
void forkMRPost(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiForkMR(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
