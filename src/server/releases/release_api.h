// The release rows of the JSON API (release_api.cpp): the paged list of a repository's
// releases and the download of one file, behind the same door as the release pages
// (apiRepoReleases), so the API shows releases to exactly those the pages show them to; a
// release-only viewer gets no commit ids. Uses the release doors, store and the gateway.
#pragma once

#include "http/fwd.h"

namespace wendrix::server {

class Server;

// GET /api/v1/projects/{owner}/{repo}/releases: newest first, paged.
void apiReleases(Server& srv, http::ResponseWriter& w, http::Request& r);
// GET /api/v1/projects/{owner}/{repo}/releases/{tag}/assets/{name}: the file as an attachment;
// 404 "err.notFound" for a release or file that does not exist.
void apiReleaseAsset(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
