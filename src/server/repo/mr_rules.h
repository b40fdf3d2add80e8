// Who may open a merge request in a repository: one rule for the operation that opens it, the
// new merge-request page, and the pages that offer a link to that page (branches, compare), so
// that no page offers a request its viewer would be refused. Header only; uses access roles.
#pragma once

#include "access/roles.h"

namespace wendrix::server {

// The repository's developers and maintainers open merge requests from its branches.
inline bool mayOpenMR(const access::Role& role) { return role.CanWriteCode(); }

}  // namespace wendrix::server
