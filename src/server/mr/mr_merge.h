// Merging a merge request (mr_merge.cpp): opMergeMR checks the right to push to the target,
// stores the merge options, asks for the blockers (a maintainer may merge over them once
// confirmed), then merges in a scratch clone and pushes through the pre-receive hook inside
// postReceive while the area holds the request (mergingMR), marks a squash merged itself and
// removes the source branch when asked. The form POST .../merge-requests/{number}/merge and its
// options (formMergeChoice). Uses mr_blocks, mr_merged, mr_area, gitrepo and the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/fwd.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// What a caller asks for. A form states every option (explicit): an option it leaves out is
// off. Otherwise an option left out keeps its stored value.
struct mergeChoice {
  bool explicit_ = false;
  std::optional<bool> remove;  // Remove the source branch after merging.
  std::optional<bool> squash;
  std::optional<std::string> message;  // The squash commit's message.
  bool force = false;                  // Merge although blockers exist (maintainers).
  bool confirm = false;                // The force was confirmed.
};

// What a merge reports.
struct mergeOutcome {
  std::string notice;  // Message key of the one-shot notice.
  std::string branch;  // The source branch when the notice names it.
  bool removed = false;
  std::string skip;  // Why the branch stays: "disabled" or a reason of deleteMergedSource.
};

// Merges the open merge request of that number: 404 when it is not open (two merges at once
// run one after the other, so the later gets 404), 403 "err.targetAccess" without the right to
// push to the target, 409 "err.mrBlocked" with the blockers (joined by a blank) unless a
// maintainer forces it, 409 "mr.force.need" for a force without its confirmation, 400 for a
// merge git refuses ("err.mergeConflict" and the git layer's errors).
Result<mergeOutcome> opMergeMR(Server& srv, http::Request& r, const store::User& user,
                               const store::Repo& repo, std::int64_t number,
                               const mergeChoice& choice);

// The form's options: "remove_source_branch", "squash", "force" and "confirm_force" on only
// as "1", "squash_commit_message" as posted.
mergeChoice formMergeChoice(http::Request& r);

// POST /{owner}/{repo}/-/merge-requests/{number}/merge
void mergeMR(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
