// The commit list ("/-/commits": twenty commits a page grouped by day, with a bounded search
// over messages and authors) and the commit page ("/-/commit/{sha}": parents, pipeline and the
// diff, drawn by the diff presentation of commit_diff.h, which the merge-request and compare
// pages share). Uses the repository guard, gitrepo, the read cache and the page model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "gitrepo/read.h"
#include "http/fwd.h"
#include "server/code/commit_diff.h"
#include "store/repos.h"
#include "tmpl/value.h"

namespace wendrix::i18n {
class Lang;
}

namespace wendrix::server {

class Server;

void commits(Server& s, http::ResponseWriter& w, http::Request& r);
void commit(Server& s, http::ResponseWriter& w, http::Request& r);
// "/-/commit/{sha}/message": the commit's whole message as plain text, for pages and answers
// that show it cut to their bound.
void commitMessage(Server& s, http::ResponseWriter& w, http::Request& r);
// Answers the whole message of the commit (a full id) of the repository in dir as plain text,
// streamed as git prints it; 404 when git cannot read it.
void sendCommitMessage(Server& s, http::ResponseWriter& w, http::Request& r, const std::string& dir,
                       const std::string& sha);

inline constexpr int kCommitsPerPage = 20;
inline constexpr int kCommitPageMax = 1000;
inline constexpr std::size_t kCommitQueryMax = 200;
inline constexpr int kCommitScanMax = 4000;
inline constexpr int kCommitScanBatch = 80;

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

// The commit page's diff value of the commit (showDiff, within the page's bounds); for a full
// commit id made once and held by the read cache. A diff git cannot give is logged and shown as
// an empty diff; a read that found no place among the large git reads (gitrepo::ErrGitBusy), or
// whose request ended, fails instead, as no page can say what the diff holds then.
Result<tmpl::Value> commitDiffShown(Server& s, const base::Context& ctx, const store::Repo& repo,
                                    const std::string& sha);

}  // namespace wendrix::server
