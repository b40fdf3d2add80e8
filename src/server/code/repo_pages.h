// The repository's overview ("/{owner}/{repo}"), folder pages ("/-/tree", "/-/tree/{path...}")
// and file pages ("/-/blob/{path...}"): listings with the last commit of each entry, the README
// rendered, a file highlighted or rendered with its previews, the head commit with its
// pipeline, the branch picker, counts, stars, fork facts and the contribution calendar.
// Listings, counts and READMEs come from the read cache; the existence checks and the shown
// file itself are read from git. Also the row builders that other repository pages share
// (branchList, fileRows, treeRows, findDocs of docs.h, formatSize). Uses the repository guard,
// gitcache, gitrepo, markdown, highlight and store.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "gitrepo/read.h"
#include "http/fwd.h"
#include "i18n/i18n.h"
#include "server/code/commit_rows.h"
#include "server/core/view.h"
#include "server/repo/docs.h"
#include "server/repo/gitcache.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

void repoHome(Server& s, http::ResponseWriter& w, http::Request& r);
void treeRoot(Server& s, http::ResponseWriter& w, http::Request& r);
void tree(Server& s, http::ResponseWriter& w, http::Request& r);
void blob(Server& s, http::ResponseWriter& w, http::Request& r);

// One row of a folder listing or of the side tree.
struct FileRow {
  std::string Name, Path, Icon;
  std::string Subject, When, SHA;  // The last commit that touched the path; may be empty.
  bool Dir = false;
  int Depth = 0;                      // Side tree: the number of "/" in the path, at most 8.
  bool Active = false, Open = false;  // Side tree only.
};
tmpl::Value fileRowValue(const FileRow& row);

// Folders first, then files, each by lower-cased name; Path joins the folder and the name.
std::vector<FileRow> fileRows(const std::vector<gitrepo::Entry>& entries, std::string_view folder,
                              const TouchMap& touch, const i18n::Lang& lang);
// Every entry of the revision in git's order, with depth and the open and active marks of the
// way to the current path.
std::vector<FileRow> treeRows(const std::vector<gitrepo::Entry>& entries, std::string_view current);
// "1023 B", "1.0 KiB", "1024.0 KiB", "1.0 MiB"; MiB is the largest unit.
std::string formatSize(std::int64_t n);
// ".md" or ".markdown" in any case, or the whole name "readme" in any case.
bool isMarkdownName(std::string_view name);

// Fills Branches (name and protection of each branch, a revision that is no branch first) and
// RevProtected from the model's Rev.
void branchList(Server& s, http::Request& r, View& v, const store::Repo& repo,
                const std::string& rev);
// Fills the pipeline fields of a commit row from the commit's newest pipeline and its jobs;
// nothing for a missing row, an empty SHA, no store or no pipeline.
void attachHeadPipeline(Server& s, const base::Context& ctx, CommitRow* row, const i18n::Lang& lang,
                        const store::Repo& repo);
// A Markdown document of the repository rendered with its relative links and pictures placed
// at the revision and folder; task boxes shown disabled.
std::string renderDoc(Server& s, http::Request& r, const std::string& rev, std::string_view folder,
                      std::string_view text, const store::Repo& repo);

}  // namespace wendrix::server
