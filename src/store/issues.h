// The issue tracker's rows (issues.cpp, issue_labels.cpp, issue_notes.cpp): issues numbered per
// repository, labels and milestones upserted by name, assignees, comments and two-way links
// between related issues, and the validators of due dates, label names and colours and
// milestone titles. The store decides no rights: callers check the actor's role and the
// confidential flag first; the one visibility rule here is ListIssues' confidential condition,
// driven by the viewer the caller names. Operations that take an issue id alone trust that the
// caller loaded that issue from the repository it works in. Uses store and base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Store;

inline constexpr std::size_t kIssueTitleMax = 200;   // Characters; a longer title is cut.
inline constexpr std::size_t kIssueBodyMax = 20000;  // Characters; a longer text is refused.
inline constexpr std::string_view kDefaultLabelColor = "#428fdc";
inline constexpr std::size_t kLabelNameMax = 50;       // Characters.
inline constexpr std::size_t kMilestoneTitleMax = 80;  // Characters.

struct Label {
  std::int64_t ID = 0;
  std::int64_t RepoID = 0;  // 0 on the labels an Issue carries.
  std::string Name;
  std::string Color;  // "#" and six lower-case hexadecimal digits.
};

struct Milestone {
  std::int64_t ID = 0;
  std::int64_t RepoID = 0;
  std::string Title;
  std::string DueOn;  // "" or YYYY-MM-DD.
  std::string State;  // Always "open".
};

struct Issue {
  std::int64_t ID = 0;
  std::int64_t RepoID = 0;
  std::int64_t Number = 0;  // Per repository, from 1.
  std::string Title;
  std::string Description;  // Markdown.
  std::int64_t AuthorID = 0;
  std::string Author;  // The author's user name.
  std::string Status;  // "open" or "closed".
  bool Confidential = false;
  std::int64_t MilestoneID = 0;  // 0: none.
  std::string Milestone;         // The milestone's title, "" for none.
  std::string DueOn;             // "" or YYYY-MM-DD.
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  base::Time ClosedAt{};      // The zero time while open.
  std::vector<Label> Labels;  // Sorted by name, byte order.
  // Parallel lists, sorted by user name.
  std::vector<std::int64_t> AssigneeIDs;
  std::vector<std::string> Assignees;
};

struct IssueNote {
  std::int64_t ID = 0;
  std::int64_t RepoID = 0;
  std::int64_t IssueID = 0;
  std::int64_t AuthorID = 0;
  std::string Author;  // User name.
  std::string Body;    // Markdown.
  base::Time CreatedAt{};
};

struct IssueFilter {
  std::string State;          // "open", "closed" or "all"; anything else counts as "open".
  std::string Query;          // A plain substring of the title or description, ASCII case ignored.
  std::string Label;          // A label name, exactly.
  std::string Assignee;       // A user name.
  std::int64_t ViewerID = 0;  // Who is looking; 0 for nobody.
  bool Triage = false;        // The viewer may see every confidential issue.
};

struct NewIssue {
  std::string Title;
  std::string Description;
  bool Confidential = false;
  std::int64_t MilestoneID = 0;  // 0: none.
  std::string DueOn;
  std::vector<std::int64_t> LabelIDs;
  std::vector<std::int64_t> AssigneeIDs;
};

// Validators; each trims surrounding white space first.
// "" or a real calendar date YYYY-MM-DD, else "err.issueDue".
Status ValidDue(std::string_view text);
// 1 to kLabelNameMax characters, each a letter, a decimal digit, a space, "-" or "_"; else
// "err.labelName".
Status ValidLabelName(std::string_view text);
// "" gives kDefaultLabelColor; "#" and six hexadecimal digits give them in lower case; anything
// else "err.labelColor".
Result<std::string> NormalizeColor(std::string_view text);
// 1 to kMilestoneTitleMax characters, each a letter, a decimal digit, a space, "-", "." or "_";
// else "err.milestoneName".
Status ValidMilestoneTitle(std::string_view text);

// Labels and milestones. An upsert of an existing name changes only the colour (the due date)
// and keeps the id.
Result<Label> UpsertLabel(Store& st, const base::Context& ctx, std::int64_t repo_id,
                          std::string_view name, std::string_view color);
Result<Label> LabelByName(Store& st, const base::Context& ctx, std::int64_t repo_id,
                          std::string_view name);
Result<std::vector<Label>> ListLabels(Store& st, const base::Context& ctx, std::int64_t repo_id);
Result<Milestone> UpsertMilestone(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                  std::string_view title, std::string_view due);
Result<Milestone> MilestoneByTitle(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                   std::string_view title);
Result<std::vector<Milestone>> ListMilestones(Store& st, const base::Context& ctx,
                                              std::int64_t repo_id);

// Issues. CreateIssue gives the issue the repository's highest number plus one, in one
// transaction with its labels and assignees, and returns it read back.
Result<Issue> CreateIssue(Store& st, const base::Context& ctx, std::int64_t repo_id,
                          std::int64_t author_id, const NewIssue& in);
// No confidential filtering: the caller decides who may see a confidential issue.
Result<Issue> IssueByNumber(Store& st, const base::Context& ctx, std::int64_t repo_id,
                            std::int64_t number);
Result<Issue> IssueByID(Store& st, const base::Context& ctx, std::int64_t repo_id,
                        std::int64_t issue_id);
// Every matching issue, newest number first, in one query.
Result<std::vector<Issue>> ListIssues(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                      const IssueFilter& filter);
Status UpdateIssueText(Store& st, const base::Context& ctx, std::int64_t issue_id,
                       std::string_view title, std::string_view description);
// The description replaced only while it is still exactly old (a task toggle that read it):
// false, and nothing written, when it changed meanwhile or the issue is gone.
Result<bool> SwapIssueDescription(Store& st, const base::Context& ctx, std::int64_t issue_id,
                                  std::string_view old_text, std::string_view description);
// Milestone, flag and due date are written together.
Status SetIssueMeta(Store& st, const base::Context& ctx, std::int64_t repo_id,
                    std::int64_t issue_id, std::int64_t milestone_id, bool confidential,
                    std::string_view due);
// Each replaces the whole set; the list must not name an id twice.
Status SetIssueLabels(Store& st, const base::Context& ctx, std::int64_t repo_id,
                      std::int64_t issue_id, const std::vector<std::int64_t>& label_ids);
Status SetIssueAssignees(Store& st, const base::Context& ctx, std::int64_t repo_id,
                         std::int64_t issue_id, const std::vector<std::int64_t>& user_ids);
// state is exactly "open" or "closed"; true when the status changed.
Result<bool> SetIssueState(Store& st, const base::Context& ctx, std::int64_t issue_id,
                           std::string_view state);
// The issue with its comments, label and assignee rows and both directions of its links;
// ErrNotFound (and nothing deleted) when the repository has no issue of that id.
Status DeleteIssue(Store& st, const base::Context& ctx, std::int64_t repo_id,
                   std::int64_t issue_id);

// Comments.
Result<IssueNote> AddIssueNote(Store& st, const base::Context& ctx, std::int64_t repo_id,
                               std::int64_t issue_id, std::int64_t author_id,
                               std::string_view body);
// Oldest first.
Result<std::vector<IssueNote>> ListIssueNotes(Store& st, const base::Context& ctx,
                                              std::int64_t issue_id);
Result<IssueNote> IssueNoteByID(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                std::int64_t note_id);
Status UpdateIssueNoteBody(Store& st, const base::Context& ctx, std::int64_t repo_id,
                           std::int64_t note_id, std::string_view body);
// The comment's body replaced only while it is still exactly old; false when it is not.
Result<bool> SwapIssueNoteBody(Store& st, const base::Context& ctx, std::int64_t repo_id,
                               std::int64_t note_id, std::string_view old_text,
                               std::string_view body);
// The number of comments of each issue of the repository that has any, by issue id.
Result<std::map<std::int64_t, std::int64_t>> IssueNoteCounts(Store& st, const base::Context& ctx,
                                                             std::int64_t repo_id);

// Links, stored in both directions. Linking an issue with itself or with id 0 does nothing.
Status LinkIssues(Store& st, const base::Context& ctx, std::int64_t repo_id, std::int64_t a,
                  std::int64_t b);
// The linked issues in ascending id, unfiltered for confidentiality; one that cannot be read
// is left out.
Result<std::vector<Issue>> RelatedIssues(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                         std::int64_t issue_id);

}  // namespace wendrix::store
