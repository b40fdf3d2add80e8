// Applying quick actions (issueops): foldQuick folds the command lines of a description or
// comment into an issue's triage state (labels, assignees, milestone, due date, confidential
// flag), resolves the names and gives back the text without the lines it applied;
// persistQuick stores only what the fold changed. Uses quick, store and the helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/issues.h"
#include "store/repos.h"

namespace wendrix::issueops {

// The triage state before a text is applied, by names.
struct quickState {
  std::vector<std::string> Labels;     // Label names.
  std::vector<std::string> Assignees;  // User names.
  std::string Milestone;               // Title, "" for none.
  std::string Due;                     // "" or YYYY-MM-DD.
  bool Confidential = false;
};

// The outcome of a fold.
struct quickResult {
  std::string Text;  // The input without the applied command lines, with line feeds only.
  std::vector<std::int64_t> LabelIDs;     // The final labels; only when LabelsSet.
  std::vector<std::int64_t> AssigneeIDs;  // The final assignees; only when AssigneesSet.
  std::int64_t MilestoneID = 0;           // The final milestone, 0 for none; only when MetaSet.
  std::string Due;                        // Always the final due date.
  bool Confidential = false;              // Always the final flag.
  bool LabelsSet = false;                 // A label command was applied.
  bool AssigneesSet = false;              // An assignee command was applied.
  bool MetaSet = false;                   // A confidential, due or milestone command was applied.

  // Whether the text changed anything of the issue.
  bool touched() const { return LabelsSet || AssigneesSet || MetaSet; }
};

// The names of the issue's labels in its order.
std::vector<std::string> labelNames(const store::Issue& issue);
quickState quickFromIssue(const store::Issue& issue);

// may_triage: the actor ranks reporter or higher in the repository. creating: the text is the
// description of an issue being created, where "/confidential" is open to every author.
// A command the actor may not use stays in the text as written. Failures come from name
// resolution and the due date ("err.labelName", "err.labelMissing", "err.assignee",
// "err.milestone", "err.issueDue"); a failed fold stores nothing and returns no result.
Result<quickResult> foldQuick(store::Store& st, const base::Context& ctx, const store::Repo& repo,
                              const quickState& start, std::string_view text, bool may_triage,
                              bool creating);

// Labels, then assignees, then milestone, flag and due date together, each only when the fold
// set it; stops at the first failure, keeping what earlier steps stored.
Status persistQuick(store::Store& st, const base::Context& ctx, const store::Repo& repo,
                    std::int64_t issue_id, const quickResult& result);

}  // namespace wendrix::issueops
