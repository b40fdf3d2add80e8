// The fold of quick actions into an issue's triage state, and storing what it changed.
#include "issueops/fold.h"

#include <algorithm>

#include "base/strings.h"
#include "issueops/helpers.h"
#include "issueops/text.h"
#include "quick/quick.h"

namespace wendrix::issueops {

namespace {

using quick::CommandKind;

// Without triage rights the one command let through is kConfidential, and that only while
// creating. foldQuick keeps a refused command as ordinary text.
bool allowQuick(CommandKind kind, bool may_triage, bool creating) {
  return may_triage || (creating && kind == CommandKind::kConfidential);
}

// Compares exactly: "Bug" and "bug" are two different labels to the fold.
bool hasName(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Ignores case, for user names: assigning "Ann" adds nothing when "ann" is already in the list.
bool hasFold(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return detail::equalFold(e, name); });
}

// Keeps the order of what remains; a name that is not in the list has no effect.
std::vector<std::string> dropNames(const std::vector<std::string>& list,
                                   const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& e : list) {
    if (!hasName(names, e)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> dropFold(const std::vector<std::string>& list,
                                  const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& e : list) {
    if (!hasFold(names, e)) out.push_back(e);
  }
  return out;
}

}  // namespace

std::vector<std::string> labelNames(const store::Issue& issue) {
  std::vector<std::string> names;
  names.reserve(issue.Labels.size());
  for (const store::Label& l : issue.Labels) names.push_back(l.Name);
  return names;
}

// The values must follow the member order of quickState. Neighbours share a type, so swapping the
// labels with the assignees would still compile.
quickState quickFromIssue(const store::Issue& issue) {
  return quickState{labelNames(issue), issue.Assignees, issue.Milestone, issue.DueOn,
                    issue.Confidential};
}

// Works in two stages: the commands first edit a copy of the state by name, then the final names
// are resolved to ids. A label that one command adds and a later one removes is therefore never
// looked up.
Result<quickResult> foldQuick(store::Store& st, const base::Context& ctx, const store::Repo& repo,
                              const quickState& start, std::string_view text, bool may_triage,
                              bool creating) {
  quickState s = start;  // The caller's lists stay as they are.
  quickResult res;
  std::vector<std::string> kept;
  for (quick::Piece& p : quick::Scan(text)) {
    if (!p.Cmd || !allowQuick(p.Cmd->Kind, may_triage, creating)) {
      kept.push_back(std::move(p.Text));
      continue;
    }
    // Commands act in text order: a later one sees what an earlier one did.
    const quick::Command& c = *p.Cmd;
    switch (c.Kind) {
      case CommandKind::kConfidential:
        s.Confidential = true;
        res.MetaSet = true;
        break;
      case CommandKind::kDue:
        s.Due = c.Due;
        res.MetaSet = true;
        break;
      case CommandKind::kMilestone:
        // Needs at least one name in the command, as front() on an empty vector is undefined.
        s.Milestone = c.Names.front();
        res.MetaSet = true;
        break;
      case CommandKind::kLabel:
        for (const std::string& n : c.Names) {
          if (!hasName(s.Labels, n)) s.Labels.push_back(n);
        }
        // Set even if the list did not change, so touched() reports that a command was applied,
        // not that the state differs.
        res.LabelsSet = true;
        break;
      case CommandKind::kUnlabel:
        // With labels a and b, adding c and then removing a leaves b, c.
        s.Labels = dropNames(s.Labels, c.Names);
        res.LabelsSet = true;
        break;
      case CommandKind::kAssign:
        for (const std::string& n : c.Names) {
          if (!hasFold(s.Assignees, n)) s.Assignees.push_back(n);
        }
        res.AssigneesSet = true;
        break;
      case CommandKind::kUnassign:
        s.Assignees = dropFold(s.Assignees, c.Names);
        res.AssigneesSet = true;
        break;
    }
  }
  // Applied commands are not in kept, so they leave no empty line behind.
  res.Text = base::Join(kept, "\n");
  // Resolution covers the whole final lists, not only the names the commands added.
  if (res.LabelsSet) res.LabelIDs = TRY(resolveLabels(st, ctx, repo.ID, s.Labels));
  // An assignee already on the issue who is no longer a candidate fails the fold too, unless a
  // command removed that name.
  if (res.AssigneesSet) res.AssigneeIDs = TRY(resolveAssignees(st, ctx, s.Assignees, repo));
  // Milestone, due date and flag are stored by one call, so the milestone is resolved even when
  // only another of them changed. Otherwise its id would stay 0 and persistQuick would store no
  // milestone.
  if (res.MetaSet) {
    res.MilestoneID = TRY(resolveMilestone(st, ctx, repo.ID, s.Milestone));
    TRY(store::ValidDue(s.Due));
  }
  res.Due = s.Due;
  res.Confidential = s.Confidential;
  return res;
}

// The flags must be tested: an id list whose flag is false is empty because it was not resolved,
// not because the issue has no labels or assignees.
Status persistQuick(store::Store& st, const base::Context& ctx, const store::Repo& repo,
                    std::int64_t issue_id, const quickResult& result) {
  if (result.LabelsSet) TRY(store::SetIssueLabels(st, ctx, repo.ID, issue_id, result.LabelIDs));
  if (result.AssigneesSet) {
    TRY(store::SetIssueAssignees(st, ctx, repo.ID, issue_id, result.AssigneeIDs));
  }
  if (result.MetaSet) {
    TRY(store::SetIssueMeta(st, ctx, repo.ID, issue_id, result.MilestoneID, result.Confidential,
                            result.Due));
  }
  return {};
}

}  // namespace wendrix::issueops
