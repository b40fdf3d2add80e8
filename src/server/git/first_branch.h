// The first branches of a repository (first_branch.cpp): a repository is made with a default
// branch that does not exist yet, and the first push may bring another one ("main" into a
// repository whose default is "master"). Then that push's branch becomes the default, so the
// repository shows its commits and a clone checks them out. Uses store, gitrepo and names.
#pragma once

#include "server/core/server.h"

namespace wendrix::server {

// When the push whose updates landed (a ref's id before and after, as the transports give
// them) created every branch the repository now has that the name rules take
// (names::ValidBranch), and its default branch still does not exist, one of those branches
// becomes the default: HEAD and the stored row, and it is protected as creation protects the
// default. Of several, the configured default branch's name goes first, then "main", then the
// first by name. Branches the rules refuse are never made the default, and leave the next
// push's branch to be the first. Answers the repository as it now stands; failures are logged
// and leave it as it was.
store::Repo adoptFirstBranch(Server& srv, const store::Repo& repo, const RefMap& before,
                             const RefMap& after);

// Whether a push into the repository may be the one whose branches become its first: it was
// never pushed to, or it still has no branch the name rules take (a first push brought only
// tags, or only branches the rules refuse). Pushes that may be first land one at a time.
bool mayBeFirstBranchPush(Server& srv, const store::Repo& repo);

}  // namespace wendrix::server
