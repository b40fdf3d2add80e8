// The door of every repository page: guard finds the repository a path names and the viewer's
// role and either lets the handler go on or answers itself (404, 403, 500, the locked preview
// card for crawlers, the redirect of release-only viewers to the releases page); repoView makes
// the page model all repository pages share. Also the two rules for user input that reaches
// git (cleanRel for repository-relative paths, safeRev for revisions from a query), the
// release-only rule with its reduced card, and the root-address alias. Uses store, access and
// the request pipeline.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "access/roles.h"
#include "base/error.h"
#include "http/fwd.h"
#include "server/core/view.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// What guard found. When ok is false the answer has been written and the handler returns.
struct Guarded {
  store::User user;  // Empty for visitors and crawlers.
  store::Repo repo;
  access::Role role;  // Empty for no role.
  bool ok = false;
  std::string dir;  // The repository's bare folder (gdir); a row that has none is a 404.
};

// Resolves "owner" and "repo" of the path (a trailing ".git" on the name is cut) and checks
// that the viewer may read the repository and holds at least need ("readonly" admits every
// reader, visitors of public repositories included).
Guarded guard(Server& s, http::ResponseWriter& w, http::Request& r, std::string_view need);

// The page model of a repository page: the common model of view, then Repo, Role, CanWrite,
// CanAdmin, Rev (safeRev of the "rev" query value, the default branch as fallback), CloneHTTP
// with CloneHTTPS (whether its scheme is https), CloneSSH, ShowReleases and ReleaseOnly. A
// release-only viewer gets the reduced card as Repo and no revision or clone addresses. Makes no
// access check: callers passed guard.
View repoView(Server& s, http::ResponseWriter& w, http::Request& r, const store::Repo& repo,
              const access::Role& role, std::string_view title);

// A repository-relative path from a request: one leading "/" dropped; "" and "." are the root;
// a path that still begins with "/", or holds a backslash or ".." anywhere, is refused with
// errPathNotFound. Nothing else is normalised.
Result<std::string> cleanRel(std::string_view p);

// The revision unless it is empty, begins with "-", holds "..", or holds a blank, tab, line
// feed or any of ~ ^ : ? * [ and backslash; then the fallback.
std::string safeRev(std::string_view rev, std::string_view fallback);

// Whether the request path, without leading and trailing "/", is the repository's full path,
// alone or followed by "/-".
bool isRepoRootPath(std::string_view path, const store::Repo& repo);

// A viewer with no role on a repository that is not public but whose releases are.
bool releaseOnly(const access::Role& role, const store::Repo& repo);
// The repository as a release-only viewer may see it: id, owner kind and path, name,
// visibility, release visibility, logo type and the first line of the description (trimmed,
// cut to 139 characters and "…" when longer than 140).
store::Repo releaseOnlyCard(const store::Repo& repo);

// The answer for a crawler that may not see a page: 200 with the locked page (card/tags.h),
// whose preview tags show the locked card and name nothing of what was asked for.
void writeLockedCard(Server& s, http::ResponseWriter& w, http::Request& r);

// "/{owner}/{repo}/", "/{owner}/{repo}/-" and "/{owner}/{repo}/-/": 303 to the overview.
void repoRootAlias(Server& s, http::ResponseWriter& w, http::Request& r);

// Lower-case file extension to the media type of the raster pictures that pages preview.
const std::map<std::string, std::string, std::less<>>& rasterTypes();

}  // namespace wendrix::server
