// The commit list ("/-/commits": twenty commits a page grouped by day, with a bounded search
// over messages and authors) and the commit page ("/-/commit/{sha}": parents, pipeline and the
// diff). The diff presentation (presentCommitDiff: the changed-file tree, one section per file
// with highlighted lines in an inline and a side-by-side layout, large files folded) is shared
// with the merge-request and compare pages. Uses the repository guard, gitrepo, highlight and
// the page model.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "gitrepo/diff.h"
#include "gitrepo/read.h"
#include "http/fwd.h"
#include "store/repos.h"
#include "tmpl/value.h"

namespace wendrix::i18n {
class Lang;
}

namespace wendrix::server {

class Server;

void commits(Server& s, http::ResponseWriter& w, http::Request& r);
void commit(Server& s, http::ResponseWriter& w, http::Request& r);

inline constexpr int kCommitsPerPage = 20;
inline constexpr int kCommitPageMax = 1000;
inline constexpr std::size_t kCommitQueryMax = 200;
inline constexpr int kCommitScanMax = 4000;
inline constexpr int kCommitScanBatch = 80;
inline constexpr std::int64_t kFoldLines = 200;
// How much of a commit's diff the commit page shows, so that a handful of views at once cost
// bounded memory: the bytes of git's diff read, the diff lines kept (hunk headers included) and
// the bytes of table rows made (a line's fragment twice and its markup); the rest is left out
// with a notice.
inline constexpr std::size_t kPageDiffLimit = 1 << 20;
inline constexpr std::size_t kPageDiffLines = 10000;
inline constexpr std::size_t kPageDiffBytes = 8 << 20;

struct CommitWindow {
  std::vector<gitrepo::Commit> commits;
  bool more = false;
};
// The commits of the revision from offset on (at most limit), or with a search text the
// matches among the newest kCommitScanMax commits.
CommitWindow commitWindow(Server& s, const base::Context& ctx, const store::Repo& repo,
                          const std::string& rev, std::string_view text, int offset, int limit);
// The lower-cased subject, body, author name or e-mail holds the needle.
bool commitMatches(std::string_view needle, const gitrepo::Commit& c);

// "YYYY-MM-DD" as the language's date; any other text unchanged.
std::string commitDayLabel(const i18n::Lang& lang, std::string_view date);
// Rows (maps with "Date") grouped by consecutive equal day labels: {Label, Items}.
tmpl::List groupCommitDays(const tmpl::List& rows, const i18n::Lang& lang);

// The page number of the text: 1 for unreadable or below 1, at most kCommitPageMax.
int commitPageNum(std::string_view text);
std::string commitListURL(std::string_view full_path, std::string_view rev, std::string_view text,
                          int page);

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
  bool Cut = false;  // The diff was longer than what the page reads.
};

CommitDiff presentCommitDiff(std::string_view full_path, std::string_view sha,
                             const std::vector<std::string>& parents,
                             const std::vector<gitrepo::PatchFile>& files);
std::vector<CommitPair> pairDiff(const std::vector<CommitLine>& lines);
std::string diffAnchor(std::string_view path, std::map<std::string, int>& seen);
std::string blobLink(std::string_view full_path, std::string_view rev, std::string_view path);
std::vector<CommitTreeRow> commitTree(const std::vector<CommitFile>& files);
tmpl::Value commitDiffValue(const CommitDiff& d);
// The commit page's diff value of the commit (presentCommitDiff of its patch, page-limited);
// for a full commit id made once and held by the read cache. A patch git cannot give is logged
// and shown as an empty diff.
tmpl::Value commitDiffShown(Server& s, const base::Context& ctx, const store::Repo& repo,
                            const std::string& sha);

}  // namespace wendrix::server
