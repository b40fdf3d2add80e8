// What the issue sources share: the issue query with its packed label and assignee columns,
// the row readers and the reference check. Not for other modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/issues.h"
#include "store/store.h"

namespace wendrix::store::detail {

// "SELECT <the seventeen columns scanIssue reads> FROM issues i ...": append a WHERE clause.
extern const std::string_view kIssueSelect;
Issue scanIssue(const Row& row);

// "SELECT <the seven columns scanIssueNote reads> FROM issue_notes n ...": append a WHERE clause.
extern const std::string_view kIssueNoteSelect;
IssueNote scanIssueNote(const Row& row);

// The packed lists of the issue query: records joined by character 30, fields by character 31.
std::vector<Label> parsePackedLabels(std::string_view packed);
void parsePackedUsers(std::string_view packed, std::vector<std::int64_t>& ids,
                      std::vector<std::string>& names);

// The milestone (unless 0) and every label must belong to the repository and every user must
// exist: "err.milestone", "err.labelMissing" or "err.assignee" with the id, for the first that
// does not.
Status ensureIssueRefs(Conn& c, const base::Context& ctx, std::int64_t repo_id,
                       std::int64_t milestone_id, const std::vector<std::int64_t>& label_ids,
                       const std::vector<std::int64_t>& user_ids);

// A title trimmed and cut to kIssueTitleMax characters; "err.issueTitle" when nothing is left.
Result<std::string> issueTitle(std::string_view title);
// "err.issueBody" above kIssueBodyMax characters.
Status checkIssueBody(std::string_view body);

}  // namespace wendrix::store::detail
