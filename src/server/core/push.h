// Ref changes made by the website and the API rather than by a push (branches, tags, file
// commits, a new repository's first commit): postReceive runs such a change between two reads
// of the repository's refs and hands both to the after-push processing (Server::AfterRefs), as
// the transports do after a push. Uses gitrepo.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "server/core/server.h"

namespace wendrix::server {

// Reads the refs around op and, once op succeeded, hands both reads to the after-push
// processing; it returns op's error, else none. A failed read of either side is logged
// ("post-receive") and skips the processing, but counts as success, since the change itself
// was made.
Status postReceive(Server& srv, const base::Context& ctx, const std::string& dir,
                   const std::function<Status()>& op, const store::Repo& repo,
                   const store::User& user);

}  // namespace wendrix::server
