// Diffs of a bare repository: the files a commit or a comparison changes with their line
// counts (Change), the raw unified diff, the same diff parsed line by line (PatchFile,
// DiffLine), and the whole text of one file at a revision. Every read of git's output stops at
// a byte limit (git is stopped there), so a huge commit costs bounded memory; results say when
// they were cut. A diff is read by one reader that hands git's output on as it comes, as bytes
// (StreamDiff) or as parsed files one at a time (ReadPatch), so a reader holds one file's lines
// at most; the functions that answer a whole diff gather what it hands on. The diffs and their
// counts wait for a place at the gate of large git reads (gate.h).
// Revisions follow "--end-of-options". Uses base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"

namespace wendrix::gitrepo {

// How much of git's output a diff read keeps unless the caller asks for less.
inline constexpr std::size_t kDiffLimit = 16 << 20;
// The changed paths (a renamed file counts twice) that one view of a page may have git hold:
// git keeps every changed path of a diff in memory, a few hundred bytes each, before it prints
// the first line, and reads for views past this bound are not asked of git.
inline constexpr std::size_t kViewPaths = 10000;
// The largest file BlobText returns; a larger one is an error, never a cut text.
inline constexpr std::size_t kBlobTextLimit = 16 << 20;

// A change list and a parsed patch name a removed file differently; both words reach readers.
enum class ChangeStatus { kAdded, kRemoved, kModified, kRenamed };
enum class FileStatus { kModified, kAdded, kDeleted, kRenamed };
enum class LineKind { kHunk, kAdd, kDel, kCtx };

// "added", "removed", "modified", "renamed".
std::string_view StatusText(ChangeStatus s);
// "modified", "added", "deleted", "renamed".
std::string_view StatusText(FileStatus s);
// "hunk", "add", "del", "ctx".
std::string_view KindText(LineKind k);

// One changed file without its lines.
struct Change {
  std::string Path;     // After the change; a removed file's path before it.
  std::string OldPath;  // Before a rename or copy; empty otherwise.
  ChangeStatus Status = ChangeStatus::kModified;  // A copy counts as modified.
  std::int64_t Added = 0;                         // Lines; 0 for binary files.
  std::int64_t Deleted = 0;
  bool Binary = false;

  bool operator==(const Change&) const = default;
};

// One line of a parsed diff. Line numbers start at 1; 0 where a side has none (both for a
// hunk header).
struct DiffLine {
  LineKind Kind = LineKind::kCtx;
  std::int64_t Old = 0;
  std::int64_t New = 0;
  std::string Text;  // A hunk's whole header line; otherwise the line without its marker.

  bool operator==(const DiffLine&) const = default;
};

// One file of a parsed unified diff.
struct PatchFile {
  FileStatus Status = FileStatus::kModified;  // A copy counts as renamed.
  std::string Path;                           // After the change; a deleted file's path before.
  std::string OldPath;                        // Only for renamed files.
  // "+" and "-" lines of the hunks; for a file whose diff was read only in part, git's own
  // count of the whole change. 0 for binary files.
  std::int64_t Added = 0;
  std::int64_t Deleted = 0;
  bool Binary = false;          // Binary files have no lines.
  std::vector<DiffLine> Lines;  // Hunk headers and hunk lines in diff order.

  bool operator==(const PatchFile&) const = default;
};

// A raw unified diff, cut after limit bytes when git printed more.
struct DiffText {
  std::string text;
  bool cut = false;
};

// A commit's parsed diff against its first parent (or the empty tree for a root commit).
struct CommitPatchResult {
  std::vector<std::string> parents;  // All parents in git's order; none for a root commit.
  std::vector<PatchFile> files;
  // The diff was longer than the limit or held more lines; files holds the lines read whole
  // up to there, and the files after are left out.
  bool cut = false;
};

// A change with more changed paths than a read's bound allows; git was not asked for it.
extern const Error ErrChangeTooLarge;

// The changed files of the commit against its diff base. Fails with ErrCommitNotFound when
// rev-list names nothing. Reads at most limit bytes of each of git's two listings; past that
// the list ends with the last file read whole. With max_paths (0: none), a change of more
// changed paths (a renamed file counts twice) fails with ErrChangeTooLarge before git holds it.
Result<std::vector<Change>> CommitFileChanges(const base::Context& ctx, std::string_view git,
                                              const std::string& dir, const std::string& commit,
                                              std::size_t limit = kDiffLimit,
                                              std::size_t max_paths = 0);
// The changed files of b since it left a (a...b), as CommitFileChanges. An empty side fails with
// "lege vergelijking" without running git.
Result<std::vector<Change>> CompareChanges(const base::Context& ctx, std::string_view git,
                                           const std::string& dir, const std::string& a,
                                           const std::string& b, std::size_t limit = kDiffLimit,
                                           std::size_t max_paths = 0);

// The raw unified diff of the commit against its diff base, and of a...b.
Result<DiffText> CommitDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                            const std::string& commit, std::size_t limit = kDiffLimit);
Result<DiffText> CompareDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& a, const std::string& b,
                             std::size_t limit = kDiffLimit);

// The file's whole content at the revision, as git shows it (binary files too). A file longer
// than limit bytes fails ("bestand groter dan N bytes"): callers edit and commit this text, so
// it is never handed out cut.
Result<std::string> BlobText(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& rev, const std::string& path,
                             std::size_t limit = kBlobTextLimit);

// Runs git like run(), but an exit with exactly the allowed status is a success too; standard
// output is then everything git printed.
Result<std::string> runAllow(const base::Context& ctx, std::string_view git,
                             const std::optional<base::Env>& env, int allowed_exit,
                             const std::vector<std::string>& args);

// The old and new start lines of a hunk header: "@@ -12,5 +14,7 @@" gives (12, 14); a header
// of fewer than three fields gives (0, 0), an unreadable number 0.
std::pair<std::int64_t, std::int64_t> hunkStart(std::string_view header);

// git's unified diff (as printed with core.quotePath=false) as a list of files. Never fails:
// text that is no diff gives an empty list, and a file whose names cannot be read is dropped
// unless a rename line names it.
std::vector<PatchFile> ParsePatch(std::string_view text);

// The parents of the commit and its parsed diff; a commit rev-list prints nothing for gives an
// empty result and no error. At most limit bytes of the diff are read, and at most max_lines
// diff lines (hunk headers included; 0: no such bound) are kept. A file cut inside gets its
// counts from git, which looks at that file alone.
Result<CommitPatchResult> CommitPatch(const base::Context& ctx, std::string_view git,
                                      const std::string& dir, const std::string& commit,
                                      std::size_t limit = kDiffLimit, std::size_t max_lines = 0);

// The parsed diff of head since it left base (base...head), at most limit bytes of it; a file cut
// inside gets its counts from git.
struct ComparePatchResult {
  std::vector<PatchFile> files;
  bool cut = false;  // The diff was longer than the limit; files holds its whole lines only.
};
Result<ComparePatchResult> ComparePatch(const base::Context& ctx, std::string_view git,
                                        const std::string& dir, const std::string& base_rev,
                                        const std::string& head, std::size_t limit = kDiffLimit);

// git's own count of a whole change: the files it changes and the lines it inserts and deletes
// ("git diff --shortstat"). A file whose type changes is one file, though its diff shows it as
// two sections of one path.
struct DiffTotals {
  std::int64_t files = 0;
  std::int64_t added = 0;
  std::int64_t deleted = 0;

  bool operator==(const DiffTotals&) const = default;
};

// What a diff compares: a commit with its diff base (its first parent, or the empty tree for a
// root commit), or head since it left base (base...head).
struct DiffRange {
  std::vector<std::string> parents;  // The commit's parents in git's order; none for comparisons.
  std::vector<std::string> revs;     // The revisions git diff is given.
};
// The commit's range; ErrCommitNotFound when rev-list names nothing.
Result<DiffRange> CommitRange(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::string& commit);
// The comparison's range; an empty side fails with "lege vergelijking".
Result<DiffRange> CompareRange(const std::string& base_rev, const std::string& head);

// git's own count of the range's whole change, in one run that prints no lines.
Result<DiffTotals> RangeTotals(const base::Context& ctx, std::string_view git,
                               const std::string& dir, const DiffRange& range);

// Receives git's diff in pieces as it comes; an error stops git.
using DiffChunks = std::function<Status(std::string_view chunk)>;

// Hands on git's unified diff of the range, at most limit bytes of it, as git writes it; true
// when git printed more and was stopped. A sink error stops git and is returned.
Result<bool> StreamDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                        const DiffRange& range, std::size_t limit, const DiffChunks& sink);

// How much of a diff one read takes.
struct DiffBounds {
  std::size_t bytes = kDiffLimit;  // Of git's output that lines are kept from.
  std::size_t lines = 0;           // Diff lines kept, hunk headers included; 0: no such bound.
  // Changed paths (a renamed file counts twice, as git sees it before it looks for renames)
  // past which the change is not read at all: git holds each changed path in memory before it
  // prints the first line. 0: no such bound.
  std::size_t paths = 0;
};

// What a reader of parsed files does after one: read on, or leave the rest out.
enum class Take { kMore, kEnough };
// Receives each file of a diff once its last line was read (a file cut by the bounds with git's
// own counts); it may keep the file.
using PatchSink = std::function<Result<Take>(PatchFile file)>;

struct PatchRead {
  // The bounds cut the diff, or the sink had enough: files or lines were left out.
  bool cut = false;
  // The change passes the bound on paths: nothing of it was read (cut too), and whole is zero.
  bool unread = false;
  // The whole change: git's own count when cut, else the sums of the files handed on.
  DiffTotals whole;
};

// The diff of the range parsed and handed to the sink a file at a time, within the bounds: the
// file the bounds cut inside comes last, with the lines read whole before the cut and the counts
// of its whole change, and the files after it are left out. One git run gives both: past the
// bounds its output is only counted, up to a limit far above them (past that, git counts in two
// more runs). A change past the bound on paths is not read. A change past git's rename limit
// gets only its files moved unchanged as renames. A sink error stops the read and is returned.
Result<PatchRead> ReadPatch(const base::Context& ctx, std::string_view git, const std::string& dir,
                            const DiffRange& range, DiffBounds bounds, const PatchSink& sink);

// Receives a diff a line at a time, as StreamPatch reads it.
struct PatchLines {
  // A file's head: its status, paths and binary mark (no lines, counts 0), before its lines.
  std::function<Status(const PatchFile& head)> file;
  // One line of the file whose head came last.
  std::function<Status(const DiffLine& line)> line;
  // The end of that file: its head once more with its counts, and whether the bounds left lines
  // of it out (then the counts are git's own of its whole change).
  std::function<Status(const PatchFile& counts, bool cut)> end;
};

struct PatchStreamed {
  bool cut = false;     // The bounds left lines or files out.
  bool unread = false;  // The change passes bounds.paths: nothing of it was read (cut too).
};

// The diff of the range handed on a line at a time, so that no file's lines are held, within
// bounds.bytes of git's output and bounds.paths (bounds.lines is not used): the lines handed on
// are those read whole before the cut; the file the cut falls in ends cut, with git's own counts
// of its whole change, unless the cut came before its first line (then it is left out with the
// files after it). Renames as ReadPatch finds them. A receiver's error stops git and is returned.
Result<PatchStreamed> StreamPatch(const base::Context& ctx, std::string_view git,
                                  const std::string& dir, const DiffRange& range, DiffBounds bounds,
                                  const PatchLines& out);

// git's C-style quoting of a path ("a\tb", octal escapes for other bytes) undone; none when the
// text is no complete quoted string.
std::optional<std::string> UnquotePath(std::string_view quoted);

}  // namespace wendrix::gitrepo
