// The page model the issue pages share (issue_board.cpp): the board of one request (labels,
// milestones, assignable people, the viewer's rights, the form's texts), the display row of
// one issue, the triage fields of a form, the list board of the issue list (flowIssues) and the
// board as the templates read it. Uses the issue helpers of issueops, the list board of the
// merge-request area (flow_board.h) and the store's issue family.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/roles.h"
#include "base/error.h"
#include "http/form.h"
#include "http/fwd.h"
#include "server/mr/flow_board.h"
#include "store/issues.h"
#include "store/repos.h"
#include "store/users.h"
#include "tmpl/value.h"

namespace wendrix::server {

class Server;

struct IssueRow {
  std::int64_t Number = 0;
  std::string Title;
  std::string Status;
  std::string Author;
  std::string AuthorURL;  // "/users/<author>"; empty for no author.
  bool Confidential = false;
  std::string Milestone;
  std::string Due;
  std::string When;       // The creation date in the request's language.
  std::string Assignees;  // User names joined by ", ".
  std::vector<AccountLink> People;
  std::vector<store::Label> Labels;
  std::string HTML;  // The rendered description, trusted.
};

// One entry of a label or person picker.
struct IssueChoice {
  std::string Name;
  std::string Color;      // Labels only.
  std::string AvatarURL;  // People only.
  bool On = false;
};

// One comment on the issue page.
struct IssueNoteRow {
  std::string Author;
  std::string AuthorURL;
  std::string When;
  std::string HTML;  // Trusted.
};

struct IssueBoard {
  std::shared_ptr<IssueRow> One;  // The issue page's issue.
  std::vector<IssueNoteRow> Notes;
  std::vector<IssueChoice> Labels;
  std::vector<store::Milestone> Milestones;
  std::vector<IssueChoice> People;
  std::string Query, Label, Assignee;  // The list's filters, trimmed.
  std::string Milestone, Due;          // The shown issue's, preselected.
  std::string FormTitle, FormBody;
  bool Confidential = false;
  bool CanCreate = false;  // Signed in with a role: files issues and comments.
  bool CanTriage = false;  // Reporter and above.
  bool CanEdit = false, CanClose = false, CanReopen = false;
  bool CanDelete = false;   // Maintainer.
  std::int64_t Relate = 0;  // The issue a new one will be linked to.
  std::vector<IssueRow> Related;
  std::vector<std::string> Tpls;
  std::string Tpl;
};

// A fresh board: labels and milestones of the repository (none when they cannot be read), the
// assignable people, and the rights of the viewer's role.
IssueBoard issueBoard(Server& srv, http::Request& r, const access::Role& role,
                      const store::Repo& repo, const store::User& viewer);

// The issue prepared for display, its description rendered without task forms.
IssueRow issueRow(Server& srv, http::Request& r, const store::Repo& repo, const store::Issue& is);

// The triage fields of a form, names resolved: "label" and "assignee" (every value),
// "milestone" and the trimmed "due_on", which must be a date or empty. The first failure ends it.
struct Triage {
  std::vector<std::int64_t> LabelIDs;
  std::vector<std::int64_t> AssigneeIDs;
  std::int64_t MilestoneID = 0;
  std::string Due;
};
Result<Triage> triageInput(Server& srv, http::Request& r, const store::Repo& repo);

// The triage fields of a refused form put back on the board: the ticked labels and people, the
// milestone, the due date and the confidential box as they were posted.
void triageFromDraft(IssueBoard& board, const http::Values& fields);

// The search texts of an issue: title, description, number, "#" and number, author, milestone,
// every assignee and every label.
std::vector<std::string> issueSearchBits(const store::Issue& is);

// The list board of issues already filtered by label and assignee, searched by the board's
// Query and sorted and tabbed by the request's "sort", "dir" and "state".
FlowBoard flowIssues(Server& srv, http::Request& r, const IssueBoard& board,
                     const std::vector<store::Issue>& issues, const store::Repo& repo);

// The board as the issue templates read it, every field under its own name.
tmpl::Value issueBoardValue(const IssueBoard& board);

}  // namespace wendrix::server
