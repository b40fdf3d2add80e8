// The releases page of a repository and what it links to (release_pages.cpp): the page itself,
// its address with a trailing slash, and the download of one release file. All three pass
// guardReleases first, so a release-only viewer reaches them and nothing else of the
// repository. Uses the release doors (release_access.h), the repository page model, store and
// http.
#pragma once

#include <string>
#include <string_view>

#include "http/fwd.h"
#include "store/releases.h"

namespace wendrix::server {

class Server;

// GET /{owner}/{repo}/-/releases: every release, newest first, with its files; the delete forms
// for maintainers; no commit ids for release-only viewers.
void releases(Server& srv, http::ResponseWriter& w, http::Request& r);
// GET /{owner}/{repo}/-/releases/: 303 to the page's address as stored.
void releasesSlash(Server& srv, http::ResponseWriter& w, http::Request& r);
// GET /{owner}/{repo}/-/releases/{tag}/assets/{name}: the stored file as an attachment, with
// byte ranges and conditional requests; 404 for a release, file or file on disk that is not
// there.
void releaseAsset(Server& srv, http::ResponseWriter& w, http::Request& r);

// The media type a release file is served with: by the name's extension, else by its first
// bytes (head), else "application/octet-stream".
std::string assetType(std::string_view name, std::string_view head);

// The attachment header of a file: the name without double quotes and control characters, and
// for a name outside ASCII also its UTF-8 form (filename*).
std::string assetDisposition(std::string_view name);
// The stored file of the asset (of the release) as an attachment with its type, byte ranges and
// conditional requests, never sniffed by the browser; plain 404 when the file is not on disk,
// and as well when its stored path leaves the releases folder (logged).
void sendReleaseAsset(Server& srv, http::ResponseWriter& w, http::Request& r,
                      const store::Release& rel, const store::ReleaseAsset& asset);

}  // namespace wendrix::server
