// Applying suggestions (suggest.cpp): the chosen line comments that carry a suggestion become
// one commit on the merge request's source branch, made in a scratch clone and pushed through
// the pre-receive hook inside postReceive under the actor's role, so everything that follows a
// push follows it. The form POST .../merge-requests/{number}/suggestions. Uses gitrepo's
// suggestion and commit code and the store's notes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// Applies the suggestions of the notes (each id once, in the order given) to the open merge
// request's source branch in one commit titled title (one line; "err.sugTitle" otherwise) with
// the description as its second paragraph. 404 when the request is not open; 403
// "err.sugBranch" without the right to push to the source, and for a source that is a fork's
// mirror (the next push to the fork would drop the commit); 400 "err.sugGone" for an id that is
// no suggestion of this request, "err.sugEmpty" without any, and the git layer's
// "err.sugConflict", "err.sugOverlap", "err.sugSame" and commit errors.
Status opApplySuggestions(Server& srv, const base::Context& ctx, const store::User& user,
                          const store::Repo& repo, std::int64_t number, std::string_view title,
                          std::string_view description, const std::vector<std::int64_t>& ids);

// POST /{owner}/{repo}/-/merge-requests/{number}/suggestions
void applySuggestions(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
