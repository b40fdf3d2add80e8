// Deleting releases and release files (release_delete.cpp): the shared operations that the
// releases page's forms and the JSON API both call, the rule of who may delete (maintainers of
// the repository and installation administrators), and the removal of a file from the data
// disk, which never leaves the storage path. Rows go first, files after them; the git tag goes
// only when asked, through the tag operation with its own rights. Uses the release doors
// (release_access.h), the ref operations (repo/refops.h), the API gateway and store.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// Whether deleting a release also deletes its git tag.
enum class releaseTag { kKeep, kDelete };

// The actor may delete releases of the repository: 401 "err.apiAuth" without an actor (id 0);
// an installation administrator everywhere; otherwise the role decides: 404 "err.notFound"
// when the actor may not see the releases, 403 "err.forbidden" below maintainer, and 500
// "err.rights" (the cause logged) when the role cannot be read.
Status releaseAdmin(Server& srv, const base::Context& ctx, const store::User& actor,
                    const store::Repo& repo);

// One file of the release of the tag: its row, then its file. 404 "err.notFound" for a
// release or file that does not exist, 400 with the cause when the lookup fails otherwise.
Status opDeleteReleaseAsset(Server& srv, const base::Context& ctx, std::string_view tag,
                            std::string_view name, const store::User& actor,
                            const store::Repo& repo);

// The release of the tag: its rows in one transaction (500 with the cause when that fails,
// and nothing is deleted), then its files, then the tag when asked, whose refusal is the
// result although the release is gone by then.
Status opDeleteRelease(Server& srv, const base::Context& ctx, std::string_view tag,
                       releaseTag tag_too, const store::User& actor, const store::Repo& repo);

// Removes the file at the stored path, and then its folder when that is empty, but only when
// the path lies inside the releases folder of the current storage path with no link on the way
// (never the releases folder itself). Best effort: a failure, or a path outside, is logged and
// left alone.
void removeAssetFile(Server& srv, const std::string& path);

// POST /{owner}/{repo}/-/releases/{tag}/delete ("delete_tag" = "1" deletes the tag too) and
// POST /{owner}/{repo}/-/releases/{tag}/assets/{name}/delete: back to the releases page (the
// release's anchor for a file) with the one-shot notice.
void uiDeleteRelease(Server& srv, http::ResponseWriter& w, http::Request& r);
void uiDeleteReleaseAsset(Server& srv, http::ResponseWriter& w, http::Request& r);

// DELETE /api/v1/projects/{owner}/{repo}/releases/{tag} (query delete_tag=true deletes the tag
// too) and DELETE /api/v1/projects/{owner}/{repo}/releases/{tag}/assets/{name}: 204 without a
// body, or the JSON error.
void apiDeleteRelease(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiDeleteReleaseAsset(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
