// The issue list and the filing of issues (issue_pages.cpp): GET /{owner}/{repo}/-/issues (the
// list board, with the label and milestone forms for maintainers), GET .../-/issues/new (the
// form, prefilled from a related issue or a merge-request comment and from a description
// template) and POST .../-/issues (create, with triage fields for reporters, quick actions,
// an optional related issue and the "opened" event). Uses issue_board, the description
// templates of the merge-request area, issueops and the issue event.
#pragma once

#include "access/roles.h"
#include "http/fwd.h"
#include "server/issues/issue_board.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

void issuesPage(Server& srv, http::ResponseWriter& w, http::Request& r);
void newIssue(Server& srv, http::ResponseWriter& w, http::Request& r);
void createIssue(Server& srv, http::ResponseWriter& w, http::Request& r);

// Relate and FormBody of a new-issue board from the query: "relate" names an issue the viewer
// may see; "from=mr" with "mr" (and "note", a comment of it) quotes a merge request.
void prefillIssue(Server& srv, http::Request& r, const access::Role& role, IssueBoard& board,
                  const store::Repo& repo, const store::User& viewer);

}  // namespace wendrix::server
