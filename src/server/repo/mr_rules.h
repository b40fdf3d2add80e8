// Who may open a merge request in a repository: one rule for the operations that open one (in
// the repository, and from a fork's branch into its upstream), the new merge-request page, and
// the pages that offer a link to that page (branches, compare), so that no page offers a
// request its viewer would be refused. Header only; uses access roles.
#pragma once

#include "access/roles.h"

namespace wendrix::server {

// The repository's developers and maintainers open merge requests from its branches; from a
// fork's branch into the upstream the rule holds in both.
inline bool mayOpenMR(const access::Role& role) { return role.CanWriteCode(); }

}  // namespace wendrix::server
