// The presentation of a diff (CommitDiff, drawn by the template "repodiff"): the changed-file
// tree, one section per file with highlighted lines in an inline and a side-by-side layout, large
// files folded. presentCommitDiff presents parsed files whole; showDiff is the one bounded reader
// of the pages that show a diff (the commit page, a merge request's Changes tab, the compare page
// and the new merge-request form): it reads git's diff a file at a time, turns each file's lines
// into its table rows and lets them go before the next file comes, stops at the page's bounds
// and keeps the whole change's counts from git. Uses gitrepo and highlight.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitrepo/diff.h"
#include "tmpl/value.h"

namespace wendrix::server {

inline constexpr std::int64_t kFoldLines = 200;
// How much of a diff a page shows, so that a handful of views at once cost bounded memory: the
// bytes of git's diff read, the diff lines kept (hunk headers included) and the bytes the page's
// value may take (a line's fragment twice and its markup, and a share for each file); the rest
// is left out with a notice that says how many files.
inline constexpr std::size_t kPageDiffLimit = 1 << 20;
inline constexpr std::size_t kPageDiffLines = 10000;
inline constexpr std::size_t kPageDiffBytes = 8 << 20;
// The changed paths (a renamed file counts twice) past which a page shows no diff, only a notice.
inline constexpr std::size_t kPageDiffPaths = gitrepo::kViewPaths;

struct ParentSHA {
  std::string SHA, Short;
};
struct CommitLine {
  std::string Kind;  // "hunk", "add", "del" or "ctx".
  std::int64_t Old = 0, New = 0;
  std::string HTML;
  tmpl::List Notes;  // Comments shown under the line (the merge-request page's line comments).
};
struct CommitPair {
  std::string Hunk;
  std::string LKind, RKind;
  std::int64_t LNo = 0, RNo = 0;
  std::string LHTML, RHTML;
};
struct CommitFile {
  std::string Path, OldPath, Status, Anchor, FileURL;
  std::string RawURL;  // The raw file, for a text file whose diff is shown only in part.
  std::int64_t Added = 0, Deleted = 0;
  bool Binary = false, Collapsed = false, HasBody = false;
  std::vector<CommitLine> Lines;
  std::vector<CommitPair> Pairs;
};
struct CommitTreeRow {
  std::string Name, Path, Anchor, Status, Icon;
  bool Dir = false;
  int Depth = 0;
  std::int64_t Added = 0, Deleted = 0;
};
struct CommitDiff {
  std::vector<ParentSHA> Parents;
  std::vector<CommitFile> Files;
  std::vector<CommitTreeRow> Tree;
  std::int64_t Added = 0, Deleted = 0;
  int FilesN = 0;
  bool Cut = false;          // The diff was longer than what the page shows.
  std::int64_t LeftOut = 0;  // Files of the change after the cut, shown nowhere.
  // The bound on changed paths that the change passes, so that none of it was read; 0 when read.
  std::int64_t TooLarge = 0;
};

CommitDiff presentCommitDiff(std::string_view full_path, std::string_view sha,
                             const std::vector<std::string>& parents,
                             const std::vector<gitrepo::PatchFile>& files);
std::vector<CommitPair> pairDiff(const std::vector<CommitLine>& lines);
std::string diffAnchor(std::string_view path, std::map<std::string, int>& seen);
std::string blobLink(std::string_view full_path, std::string_view rev, std::string_view path);
std::vector<CommitTreeRow> commitTree(const std::vector<CommitFile>& files);
tmpl::Value commitDiffValue(const CommitDiff& d);

// What a page's diff shows: a commit against its diff base, or head's changes since it left base
// (base...head).
struct DiffOf {
  std::string commit;      // The commit; empty for a comparison.
  std::string base, head;  // A comparison's two revisions as git is to read them.
  std::string link_rev;    // The revision a comparison's file links name (a commit's: itself).
};

// Called with each file shown, its lines made, before they become its table rows: the
// merge-request page puts its line comments under their lines here.
using FileNotes = std::function<void(CommitFile&)>;

struct ShownDiff {
  tmpl::Value value;          // For "repodiff": commitDiffValue's fields.
  gitrepo::DiffTotals whole;  // The whole change: its files and lines, as git counts them.
  bool any = false;           // Some file is shown.
  bool unread = false;        // Too large to read (TooLarge): whole is not known.
  std::int64_t bytes = 0;     // A rough count of what the value holds.
};

// The diff within the page's bounds, read from the bare repository a file at a time; file links
// name full_path. Its headline (FilesN, Added, Deleted) counts the whole change, from git when
// the page leaves part of it out; a file shown only in part keeps git's counts and links to its
// raw content. A change of more than kPageDiffPaths changed paths is not read: its value says
// so (TooLarge) and holds no files. Fails when git cannot give the diff (an unknown commit or
// revision).
Result<ShownDiff> showDiff(const base::Context& ctx, std::string_view git, const std::string& dir,
                           std::string_view full_path, const DiffOf& what,
                           const FileNotes& notes = {});

}  // namespace wendrix::server
