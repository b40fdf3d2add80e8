// The comparison of two revisions and what is built on it (compare.cpp): the compare page
// GET /{owner}/{repo}/-/compare, the new merge-request form GET .../merge-requests/new with its
// branch choice, description templates and, on a fork, the form to the upstream, and the
// Markdown preview POST /{owner}/{repo}/-/markdown of the description boxes. The merge-request
// page reads its Commits and Changes tabs through compareRevs. Uses the code area's commit rows
// and diff presentation, desctpl, fork_info and the repository guard.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "http/fwd.h"
#include "server/code/commit_diff.h"
#include "server/code/commit_rows.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;
struct View;

void compare(Server& srv, http::ResponseWriter& w, http::Request& r);
void newMR(Server& srv, http::ResponseWriter& w, http::Request& r);
// How many commits a comparison lists, the newest.
inline constexpr int kCompareCommits = 50;

// What a comparison of from with to found: the commits of from..to (newest first), the title
// it proposes, and the changes of to since the merge base within a page's bounds, none when git
// could not tell. Refused holds why the changes were not read at all: no place among the large
// git reads (gitrepo::ErrGitBusy), or the request ended; a page then says so (answerGitRead)
// instead of showing no changes.
struct Comparison {
  std::string From, To;
  std::vector<CommitRow> Commits;
  std::string FormTitle;
  std::optional<ShownDiff> Diff;
  std::optional<Error> Refused;
};
// Keeps a failed diff read in Refused when it is one a page must not show as "no changes".
void noteRefusal(Comparison& c, const base::Context& ctx, const Error& err);

// What the two names of a comparison are: bare names from a page (a branch's before a tag's)
// or the branches of a merge request.
enum class CompareNames { kBare, kBranches };

// Nothing but From and To when either is empty or both are equal. notes sees each file of the
// diff shown before its rows are made (the merge-request page's line comments).
Comparison compareRevs(Server& srv, http::Request& r, const std::string& from,
                       const std::string& to, const store::Repo& repo,
                       CompareNames names = CompareNames::kBare, const FileNotes& notes = {});
// Sets CompareFrom, CompareTo, Commits, FormTitle, DiffFiles (some file is shown) and, when
// known, CommitDiff.
void setComparison(View& v, const Comparison& c);

}  // namespace wendrix::server
