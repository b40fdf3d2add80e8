// After a change of a repository's refs (afterpush.cpp): the cache refresh, the push time,
// contributions, the push pipelines, the merge-request pipelines and the merge requests the
// push merged, on the default branch the closing of the issues its new commits name, and last
// the removal of those merged source branches that asked for it. The tables map full ref names
// to object ids; either may be empty. AfterPush runs on the caller's task and reports no
// failure. The site's assembly makes it Server::AfterRefs, the way the areas below this one
// reach it. Uses store, gitrepo, the repository area, CI, merge requests and issues.
#pragma once

#include "server/core/server.h"

namespace wendrix::server {

void AfterPush(Server& srv, const store::Repo& repo, const store::User& pusher,
               const RefMap& before, const RefMap& after);

}  // namespace wendrix::server
