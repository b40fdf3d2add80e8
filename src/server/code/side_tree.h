// The side tree of the folder and file pages, bounded. A tree of at most kSideTreeRows entries is
// sent whole; of a larger one a page sends the current entry, the folders on its way with their
// contents and the top level, at most kSideTreeRows rows, with the number left out. The rest is
// reached through GET "/{owner}/{repo}/-/tree-rows": the rows of one folder ("dir"), fetched as
// it opens, or the rows whose paths hold a filter text ("q") with their folders. The markup of a
// tree or a folder is written once per revision and held in the read cache. Uses gitcache, the
// repository guard and the templates.
#pragma once

#include <cstddef>
#include <string>

#include "http/fwd.h"
#include "server/core/view.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// The most rows a page's side tree or one answer of the rows route holds.
inline constexpr std::size_t kSideTreeRows = 2000;
// The most matches of a filter one answer holds.
inline constexpr std::size_t kSideTreeMatches = 500;

// Sets SideTree (the rows' markup), TreeLeftOut (entries not sent) and, when some were left out,
// TreeRowsURL (the rows route at the revision) for the page of the path, a file or a folder.
enum class Current { kFolder, kFile };
void fillSideTree(Server& s, http::Request& r, View& v, const store::Repo& repo,
                  const std::string& rev, const std::string& path, Current kind);

// GET "/{owner}/{repo}/-/tree-rows": "rev" as the pages take it, and "dir" (a folder's rows) or
// "q" (the rows matching a filter); the rows as an HTML fragment.
void sideTreeRows(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
