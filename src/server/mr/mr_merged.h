// Merges made outside the merge operation (mr_merged.cpp): an open merge request whose source
// head is contained in its target (an ancestor of the target's head, or the same commit) is
// merged, whoever put it there. markIfContained applies that rule to one merge request;
// absorbMergedMRs applies it to every open one of a repository before a page lists them. Only
// the call that moves a request from "open" to "merged" records the event. Uses the store's
// merge-request, event and pusher families and gitrepo.
#pragma once

#include <string>

#include "base/context.h"
#include "store/merge_requests.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// Marks the merge request merged when its source head is contained in target (the target
// branch's head when empty) of the bare repository dir: status "merged", a "merged" event by
// the user (without one, by who first pushed the target commit, else nobody) whose body is
// the target commit. True when this call marked it.
bool markIfContained(Server& srv, const base::Context& ctx, const std::string& dir,
                     const std::string& target, const store::Repo& repo, const store::User& user,
                     const store::MergeRequest& mr);

// markIfContained for every open merge request of the repository, by nobody in particular;
// nothing without a storage path. A page view never removes a branch. Failures are silent.
void absorbMergedMRs(Server& srv, const base::Context& ctx, const store::Repo& repo);

}  // namespace wendrix::server
