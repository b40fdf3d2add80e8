// After a change of a repository's refs (afterpush.cpp): first, for a repository whose first
// branches the push made without its default branch, one of them as the default
// (first_branch.h); the cache refresh, the backup notice,
// the merge requests from forks, the push time, and for every changed ref its pipelines and
// contributions, the merge-request bookkeeping (pipelines, "pushed" events, the merge requests
// the push merged), the push webhook, on the default branch the closing of the issues its new
// commits name; then a webhook for every deleted ref, and last the removal of those merged
// source branches that asked for it. The tables map full ref names to object ids; either may
// be empty. AfterPush runs on the caller's task and reports no failure. The site's assembly
// makes it Server::AfterRefs, the way the areas below this one reach it. Uses store, gitrepo,
// the repository area, CI, merge requests, issues and webhooks.
#pragma once

#include <string>
#include <string_view>

#include "server/core/server.h"

namespace wendrix::server {

void AfterPush(Server& srv, const store::Repo& repo, const store::User& pusher,
               const RefMap& before, const RefMap& after);

// The commit an object id names: an annotated tag's commit, any other id unchanged (also when
// git cannot say).
std::string peeled(Server& srv, const std::string& id, const store::Repo& repo);

}  // namespace wendrix::server
