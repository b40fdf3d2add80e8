// Approval rules on the settings pages (approvals.cpp): the panel of a repository (read-only
// with a link to the group when the group's rules apply) and of a group, with a warning when
// the rules ask for more approvals than there are maintainers, and the two forms that save
// rules: POST /{owner}/{repo}/-/approvals and POST /groups/{path}/approvals, each answering 303
// to its settings tab with "Saved" or the error. The settings pages include the template
// "approvalform". Uses the settings operations of the admin area and the store's approvals.
#pragma once

#include <string>

#include "http/fwd.h"
#include "store/approvals.h"
#include "store/groups.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;
struct View;

struct ApprovalView {
  bool MaintainerRequired = false;
  int RequiredCount = 1;
  bool DevelopersApprove = false;
  bool Locked = false;    // The rules come from the group.
  std::string GroupPath;  // That group.
  int Maintainers = 0;    // Who could approve.
  bool Warn = false;      // More approvals required than maintainers.
  std::string WarnText;
};

// Sets "Approval" of the page model to the repository's panel; leaves it unset when the rules
// cannot be read.
void fillApproval(Server& srv, http::Request& r, View& v, const store::Repo& repo);
// The same for a group's own rules; never locked.
void fillGroupApproval(Server& srv, http::Request& r, View& v, const store::Group& group);
// The warning's text in the request's language, when the panel warns.
void paintApprovalWarn(const http::Request& r, ApprovalView& panel);

// The rules a form posts: "required_count" as the whole number the field sends ("5e1" is 50),
// refused with "appr.countRange" when it is none of 1..100 (empty and "abc" included);
// "maintainer_required" and "developers_approve" on only as "1".
Result<store::ApprovalPolicy> approvalFromForm(http::Request& r);

void saveRepoApproval(Server& srv, http::ResponseWriter& w, http::Request& r);
void saveGroupApproval(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
