// Merge requests (merge_requests.cpp): the rows with their number inside the repository,
// lookups that never cross repositories, the list and the open lists by branch, status,
// options, draft flag, text updates and branch renames (a merge request's pipelines are the
// pipelines family's).
// What may be done to a merge request is the callers' decision. Uses store and base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Row;
class Store;

enum class MRStatus { kOpen, kMerged, kClosed };
std::string_view MRStatusText(MRStatus s);  // "open", "merged", "closed".
std::optional<MRStatus> ParseMRStatus(std::string_view text);

// Text limits in characters (code points). A longer title is cut; a longer description is
// refused with "err.issueBody", at creation and at every update alike.
inline constexpr std::size_t kMRTitleMax = 200;
inline constexpr std::size_t kMRDescriptionMax = 20000;
inline constexpr std::size_t kMRLabelsMax = 200;
inline constexpr std::size_t kMRSquashMessageMax = 20000;

struct MergeRequest {
  std::int64_t ID = 0;  // Unique across the installation.
  std::int64_t RepoID = 0;
  std::int64_t Number = 0;  // Inside the repository, from 1; never given out twice.
  std::string Title;
  std::string Description;
  std::string SourceBranch;  // Short name; for a merge request from a fork, its mirror branch.
  std::string TargetBranch;
  std::int64_t AuthorID = 0;
  std::string Author;  // The author's user name.
  MRStatus Status = MRStatus::kOpen;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};  // Moved by every change.
  bool Draft = false;
  std::string Labels;  // Label names joined by ", ", as the caller wrote them.
  bool RemoveSourceBranch = true;
  bool Squash = false;
  std::string SquashMessage;  // Empty: the caller's default message.
  // What a merged request merged, recorded when it was marked merged: the source head that was
  // merged and the target head before the merge, as full object ids. Its commits and changes
  // are those of MergedBase..MergedHead, whatever became of the branches since. Empty for an
  // open or closed request, for one merged before they were recorded, and for one a page found
  // merged without knowing the change that merged it.
  std::string MergedHead;
  std::string MergedBase;
};

// Whether the request is merged with what it merged recorded: MergedHead and MergedBase are
// full object ids (40 or 64 lower-case hexadecimal digits).
bool MergedRangeKnown(const MergeRequest& mr);

// The columns scanMR reads, in its order: merge_requests "m" joined with users "u" on the
// author (kMRFrom). A merge request whose author has no user row is never read.
extern const std::string_view kMRColumns;
extern const std::string_view kMRFrom;
MergeRequest scanMR(const Row& row);

// An open merge request numbered one above the repository's highest, given inside the same
// transaction, so concurrent creations in one repository all succeed. The title is cut to
// kMRTitleMax characters (not trimmed) and "err.mrTitle" when that leaves nothing; a
// description longer than kMRDescriptionMax is refused with "err.issueBody".
Result<MergeRequest> CreateMergeRequest(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                        std::int64_t author_id, std::string_view title,
                                        std::string_view description,
                                        std::string_view source_branch,
                                        std::string_view target_branch);
// The merge request with that id in that repository; ErrNotFound for another repository's.
Result<MergeRequest> MergeRequestByID(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                      std::int64_t id);
Result<MergeRequest> MergeRequestByNumber(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                          std::int64_t number);
// Open ones first, then the others; each part by number, highest first.
Result<std::vector<MergeRequest>> ListMergeRequests(Store& st, const base::Context& ctx,
                                                    std::int64_t repo_id);
// The open merge requests whose source (or target) branch is exactly that branch, by number.
Result<std::vector<MergeRequest>> OpenMergeRequestsBySource(Store& st, const base::Context& ctx,
                                                            std::int64_t repo_id,
                                                            std::string_view branch);
Result<std::vector<MergeRequest>> OpenMergeRequestsByTarget(Store& st, const base::Context& ctx,
                                                            std::int64_t repo_id,
                                                            std::string_view branch);

// The changes below are one statement each on the row with that id; a missing row is no
// error.
Status SetMergeRequestStatus(Store& st, const base::Context& ctx, std::int64_t id, MRStatus status);
// Moves the status from one value to another in one conditional statement: true when this call
// changed the row, false when its status was no longer from (or there is no such row), so of
// two callers at once exactly one sees true.
Result<bool> MoveMergeRequestStatus(Store& st, const base::Context& ctx, std::int64_t id,
                                    MRStatus from, MRStatus to);
// Moves an open merge request to "merged" and records what it merged (MergeRequest::MergedHead
// and MergedBase) in one conditional statement: true when this call changed the row, false when
// it was no longer open (or there is no such row), so of two callers at once exactly one
// records.
Result<bool> MarkMergeRequestMerged(Store& st, const base::Context& ctx, std::int64_t id,
                                    std::string_view head, std::string_view base);
// The squash message is cut to kMRSquashMessageMax characters.
Status SetMergeOptions(Store& st, const base::Context& ctx, std::int64_t id,
                       bool remove_source_branch, bool squash, std::string_view squash_message);
Status SetDraft(Store& st, const base::Context& ctx, std::int64_t id, bool draft);
// The title and labels of a merge request as an update stored them.
struct MRTexts {
  std::string Title;
  std::string Labels;
};
// The title and description as at creation; the labels text is cut to kMRLabelsMax. Gives the
// title and labels as stored, cuts included, for the answer and the timeline to carry.
Result<MRTexts> UpdateMergeRequest(Store& st, const base::Context& ctx, std::int64_t id,
                                   std::string_view title, std::string_view description,
                                   std::string_view labels);
// The description replaced only while it is still exactly old (a task toggle that read it);
// false, nothing written, when it changed meanwhile.
Result<bool> SwapMRDescription(Store& st, const base::Context& ctx, std::int64_t id,
                               std::string_view old_text, std::string_view description);
// After git renamed a branch: open merge requests from or into it follow; merged and closed
// ones keep the old name.
Status RenameOpenMRBranches(Store& st, const base::Context& ctx, std::int64_t repo_id,
                            std::string_view old_name, std::string_view new_name);

}  // namespace wendrix::store
