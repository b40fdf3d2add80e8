// The page of one issue and its actions (issue_page.cpp): GET /{owner}/{repo}/-/issues/{number}
// with the description and comments rendered with task boxes, the related issues the viewer may
// see and the forms the viewer may use; POST to the same path with "action" close, reopen,
// delete, update, meta or note; and the list page's label and milestone forms. A confidential
// issue hidden from the viewer is a plain 404 (a link-preview crawler gets the locked card).
// Uses issue_board, issueops, the task options of the code area and the issue event.
#pragma once

#include <optional>

#include "access/roles.h"
#include "http/fwd.h"
#include "store/issues.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

void showIssue(Server& srv, http::ResponseWriter& w, http::Request& r);
void postIssue(Server& srv, http::ResponseWriter& w, http::Request& r);
void createIssueLabel(Server& srv, http::ResponseWriter& w, http::Request& r);
void createIssueMilestone(Server& srv, http::ResponseWriter& w, http::Request& r);

// The issue of the path's {number} when the viewer may see it; otherwise it has answered (404,
// or the locked card for a crawler asking for a hidden issue) and gives nothing.
std::optional<store::Issue> loadVisibleIssue(Server& srv, http::ResponseWriter& w, http::Request& r,
                                             const access::Role& role, const store::Repo& repo,
                                             const store::User& viewer);

}  // namespace wendrix::server
