// The issue operations that the issue pages, the issue JSON API, task toggles and the push
// processing share, apart from the web layer (issueops). This header: the path of an issue,
// the visibility rule of confidential issues, the users who may be assigned, and the
// resolution of label, assignee and milestone names into ids. Uses store, access and base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.h"
#include "base/context.h"
#include "base/error.h"
#include "store/issues.h"
#include "store/members.h"
#include "store/repos.h"

namespace wendrix::issueops {

// "/owner/name/-/issues/7".
std::string issuePath(std::int64_t number, const store::Repo& repo);

// A confidential issue is visible to reporters and above and to its signed-in author; any
// other issue to every reader. viewer_id 0 is nobody.
bool issueVisible(const store::Issue& issue, const access::Role& role, std::int64_t viewer_id);

// The users who may be assigned: the owning user of a personal repository (as maintainer), the
// repository's members and, for a group's repository, the group's members; pending entries
// never. Each user once (a later source wins), sorted by user name. A failed lookup gives
// fewer candidates, never an error.
std::vector<store::Member> issueCandidates(store::Store& st, const base::Context& ctx,
                                           const store::Repo& repo);

// Names to ids, each id once in the order of first mention; blank names are skipped. The first
// name that fails ends it: "err.labelName" for a name no label may have, "err.labelMissing"
// with the name when the repository has no label of exactly that name.
Result<std::vector<std::int64_t>> resolveLabels(store::Store& st, const base::Context& ctx,
                                                std::int64_t repo_id,
                                                const std::vector<std::string>& names);
// Among issueCandidates; a name loses one leading "@", then blanks, and case does not matter.
// "err.assignee" with the lower-cased name for one that is no candidate.
Result<std::vector<std::int64_t>> resolveAssignees(store::Store& st, const base::Context& ctx,
                                                   const std::vector<std::string>& names,
                                                   const store::Repo& repo);
// 0 for a blank title; "err.milestone" when the repository has no milestone of exactly that
// title (or it cannot be read).
Result<std::int64_t> resolveMilestone(store::Store& st, const base::Context& ctx,
                                      std::int64_t repo_id, std::string_view title);

}  // namespace wendrix::issueops
