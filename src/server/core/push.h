// Ref changes made by the website and the API rather than by a push (branches, tags, file
// commits, merges, a new repository's first commit, fork syncs): postReceive runs such a change
// and hands the refs it reports having moved to the after-push processing (Server::AfterRefs),
// as the transports hand over a push's own updates. What others move in the repository meanwhile
// is theirs to report. Uses gitrepo.
#pragma once

#include <functional>

#include "base/error.h"
#include "gitrepo/ref_changes.h"
#include "server/core/server.h"

namespace wendrix::server {

// Runs op and, once it succeeded, hands the refs it moved (with their ids before and after, as
// op reports them) to the after-push processing; it returns op's error, else none. A change
// that moved nothing is processed no further.
Status postReceive(Server& srv, const std::function<Result<gitrepo::RefChanges>()>& op,
                   const store::Repo& repo, const store::User& user);

}  // namespace wendrix::server
