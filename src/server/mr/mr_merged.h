// Merged merge requests and their source branches (mr_merged.cpp). An open merge request whose
// source head is contained in its target (an ancestor of the target's head, or the same commit)
// is merged, whoever put it there: markIfContained applies that rule to one merge request,
// markContainedMRs to those into a branch a push moved, absorbMergedMRs to every open one of a
// repository before a page lists them. Only the call that moves a request from "open" to
// "merged" records what follows. A merged request that asks for it loses its source branch:
// right after the merge operation, as the merging user, or at the end of the push that merged
// it, as the pusher; never because someone looked at a page. Uses the store's merge-request,
// event and pusher families, gitrepo and postReceive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.h"
#include "base/context.h"
#include "store/merge_requests.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// A source branch to remove once a push is processed: on whose behalf, that user's role, the
// branch, and the commit it must still point at.
struct mergedSource {
  store::User user;
  access::Role role;
  std::string name;
  std::string head;
};

// Marks the merge request merged when its source head is contained in target (the target
// branch's head when empty) of the bare repository dir: status "merged" with what it merged
// recorded (its source head, and before, the target's commit before the change that took it in;
// nothing when before is empty or all zeros), a "merged" event by the user
// (without one, by who first pushed the target commit, else nobody) whose body is the target
// commit. From a push, it hands back the source branch to remove when the request
// asks for that, its merge is not running (mergingMR) and the pusher's role can be read.
std::optional<mergedSource> markIfContained(Server& srv, const base::Context& ctx,
                                            const std::string& dir, const std::string& target,
                                            const std::string& before, bool from_push,
                                            const store::Repo& repo, const store::User& user,
                                            const store::MergeRequest& mr);

// markIfContained for the open merge requests into the branch, whose head the push moved from
// old_id (empty when it made the branch) to new_id, by number; the source branches to remove at
// the end of the push.
std::vector<mergedSource> markContainedMRs(Server& srv, std::string_view branch,
                                           const std::string& old_id, const std::string& new_id,
                                           const store::Repo& repo, const store::User& pusher);

// markIfContained for every open merge request of the repository, by nobody in particular;
// nothing without a storage path, nor while a change of the repository waits for its
// processing, which does it. Failures are silent.
void absorbMergedMRs(Server& srv, const base::Context& ctx, const store::Repo& repo);

// Whether the merged request's source branch is to be removed on the user's behalf: the
// request asks for it, the user is known, the trimmed source is neither empty nor its target,
// and the user's role can be read. head is the commit the branch must still point at.
std::optional<mergedSource> mergedSourcePlan(Server& srv, const base::Context& ctx,
                                             const store::Repo& repo, const store::User& user,
                                             const store::MergeRequest& mr,
                                             const std::string& head);

// Removes each planned branch once, with a context of its own that ends after a minute. A branch
// that stays for another reason than being gone already is logged with the reason; the plans
// whose removal ran out of time come back, to be tried again.
std::vector<mergedSource> dropMergedSources(Server& srv, const std::vector<mergedSource>& plans,
                                            const store::Repo& repo);

// Why a merged source branch stays: "missing" (no such branch), "default", "error" (the
// protected patterns cannot be read, or the deletion failed), "protected", "forbidden" (a
// role below developer); empty when it was deleted. The deletion runs inside postReceive and
// only while the branch still points at head, so commits pushed after the merge are never
// lost (a branch that moved stays, with "error").
std::string deleteMergedSource(Server& srv, const base::Context& ctx, const access::Role& role,
                               std::string_view branch, const std::string& head,
                               const store::User& user, const store::Repo& repo);

}  // namespace wendrix::server
