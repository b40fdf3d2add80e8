// The event record that every producer (pushes, pipelines, merge requests, issues, releases)
// hands to dispatch, its twelve event names, and the JSON payload document a hook receives when
// its body template is blank. The document has its own JSON writer: keys in the order below,
// lists never null, "<", ">" and "&" escaped, invalid UTF-8 as U+FFFD, durations in their
// shortest form. Uses base and ci (masking log tails).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendrix::webhook {

struct PipelineInfo {
  std::int64_t ID = 0;
  std::string Status;  // "success" or "failed".
  std::string Ref;     // Full ref.
  std::string SHA;
  std::string CommitMessage;
  std::string Author;
  double Duration = 0;  // Seconds from start to finish.
  std::string URL;      // Omitted when empty.
};

struct JobInfo {
  std::string Name;
  std::string Stage;
  std::string Status;
  double Duration = 0;  // Seconds the job ran.
  bool AllowFailure = false;
  std::string WebURL;
  std::string Log;  // The tail from TailLog.
  bool LogTruncated = false;
  std::string LogURL;         // The full log's API path when truncated; omitted when empty.
  std::string CancelReason;   // "superseded", "stale" or "manual"; omitted when empty.
  std::string FailureReason;  // Omitted when empty.
};

struct FileChange {
  std::string Path;
  std::string Status;        // "added", "modified", "removed" or "renamed".
  std::string PreviousPath;  // Omitted when empty.
  std::int64_t Additions = 0;
  std::int64_t Deletions = 0;
  bool Binary = false;  // Omitted when false.
};

struct CommitInfo {
  std::string SHA;
  std::string Message;  // Subject and body.
  std::string Author;   // Name and e-mail.
  std::string Timestamp;
  std::string URL;
  std::vector<FileChange> Files;
  std::string DiffURL;
  // Set when Message was cut to its bound: where the whole message is read.
  std::string MessageURL;
};

struct ReviewerInfo {
  std::string Username;
  std::string Status;  // "approved", "changes", "rejected" or "dismissed".
};

struct CommentInfo {
  std::int64_t ID = 0;
  std::string Author;
  std::string Body;
  std::string CreatedAt;
  std::string FilePath;  // The next four are omitted when empty or 0.
  std::int64_t LineStart = 0;
  std::int64_t LineEnd = 0;
  std::int64_t ParentID = 0;  // The comment answered.
};

struct DiffStats {
  std::int64_t Additions = 0;
  std::int64_t Deletions = 0;
  std::vector<FileChange> Files;
};

struct MRInfo {
  std::int64_t ID = 0;      // Producers put the number in the repository here.
  std::int64_t Number = 0;  // May stay 0: the document then copies ID.
  std::string Title;
  std::string Description;
  std::string SourceBranch;
  std::string TargetBranch;
  std::string Status;  // "open", "merged" or "closed".
  std::string Author;
  std::string Action;  // "opened", "merged" or "commented".
  std::string URL;     // Omitted when empty.
  std::vector<ReviewerInfo> Reviewers;
  std::vector<CommentInfo> Comments;
  std::vector<CommitInfo> Commits;  // At most 20.
  webhook::DiffStats DiffStats;
  std::string DiffURL;
};

struct AssetInfo {
  std::string Name;
  std::string URL;
  std::int64_t Size = 0;  // Bytes.
};

struct ReleaseInfo {
  std::string Tag;
  std::string Name;
  std::string Commit;
  std::vector<AssetInfo> Assets;
};

struct IssueInfo {
  std::int64_t ID = 0;      // Producers put the number in the repository here.
  std::int64_t Number = 0;  // Producers leave it 0: the document copies ID.
  std::string Title;
  std::string Description;
  std::string Status;
  bool Confidential = false;
  std::string Author;
  std::vector<std::string> Assignees;
  std::vector<std::string> Labels;
  std::string Milestone;
  std::string DueDate;  // YYYY-MM-DD or empty.
  std::string Action;   // "opened", "updated", "closed", "reopened" or "commented".
  std::string URL;      // Omitted when empty.
};

// The note of a comment, only inside the document.
struct NoteInfo {
  std::string Body;
  std::string NoteableType;  // "Issue" or "MergeRequest".
  std::int64_t NoteableID = 0;
  std::string Author;
  std::string URL;
};

// The JSON payload. Its fields are in the order of the encoded keys; absent optionals and
// empty texts are left out, but for "project", which is always written.
struct Document {
  std::string ObjectKind;
  std::string Type;
  std::string EventName;
  std::string Project;
  std::string Group;
  std::string Actor;
  std::string Summary;
  std::string URL;
  std::string Branch;
  std::string Commit;
  std::string PipelineID;
  std::string ReleaseTag;
  std::optional<PipelineInfo> Pipeline;
  std::optional<std::vector<JobInfo>> Jobs;  // Pipeline events only.
  std::string Ref;
  std::string Before;
  std::string After;
  std::optional<std::vector<CommitInfo>> Commits;  // "push" only.
  std::optional<MRInfo> MergeRequest;
  std::string Comment;
  std::optional<ReleaseInfo> Release;
  std::optional<IssueInfo> Issue;
  std::optional<NoteInfo> Note;
};

// What happened. Empty texts are unset values.
struct Event {
  std::string Type;     // One of the event names raised (see AllEvents).
  std::string Project;  // "owner/name"; dispatch fills it when empty.
  std::string Group;    // The owning group's path; set by dispatch.
  std::string Branch;   // Short branch or tag name.
  std::string Commit;
  std::string Summary;  // One English line.
  std::string URL;      // The subject's page; dispatch makes it absolute.
  std::string PipelineID;
  std::string ReleaseTag;
  std::string Actor;
  std::optional<PipelineInfo> Pipeline;
  std::vector<JobInfo> Jobs;
  std::string Ref;     // Full ref name (push).
  std::string Before;  // 40 zeros for a new ref (push).
  std::string After;
  std::vector<CommitInfo> Commits;  // At most 20 (push).
  std::optional<MRInfo> MergeRequest;
  std::string Comment;  // The text of a "commented" action.
  std::optional<ReleaseInfo> Release;
  std::optional<IssueInfo> Issue;

  webhook::Document Document() const;
};

// The twelve event names in their order: the six raised as a type, then the five issue actions
// and merge-request comments that a hook may name instead.
const std::vector<std::string>& AllEvents();
bool KnownEvent(std::string_view name);
// "pipeline" for both pipeline events, "release" for "release_published", else the type.
std::string objectKind(std::string_view type);
// The specific name of an issue action or a merge-request comment, else empty.
std::string Specific(const Event& ev);
std::string firstNonEmpty(std::string_view a, std::string_view b);

enum class Indent { kNone, kTwoSpaces };

// The document as JSON text, with no line feed at its end. Fails only for a duration that is
// not a finite number.
Result<std::string> Encode(const Document& doc, Indent indent = Indent::kNone);
// One JSON string literal, quotes included, escaped as documents are.
std::string JSONString(std::string_view s);

// The tail of a job log for a payload: secret values masked, at most the last 200 lines and
// 65536 bytes, beginning on a character boundary; truncated when anything was dropped.
struct Tail {
  std::string Text;
  bool Truncated = false;
};
Tail TailLog(std::string_view log, const std::vector<std::string>& secrets);
// The last limit bytes of text without the continuation bytes a cut left at their front.
std::string cutUTF8Tail(std::string_view text, std::size_t limit);

}  // namespace wendrix::webhook
