// The pipeline-file rows of the JSON API (ci_api.cpp): the file read at a ref, saved to a
// branch (optionally with a merge request) and linted, through the same operations as the
// editor page; and the image presets with the configured overrides, for any caller. Uses the
// editor's operations (ci_editor.h), the CI operations, images and the gateway.
#pragma once

#include "http/fwd.h"

namespace wendrix::server {

class Server;

// GET /api/v1/ci/presets: every preset with its overrides applied, in their order.
void apiPresets(Server& srv, http::ResponseWriter& w, http::Request& r);
// GET (the text, plain) and PUT ({"id", "merge_request"}) of
// /api/v1/projects/{owner}/{repo}/ci/file.
void apiCIFile(Server& srv, http::ResponseWriter& w, http::Request& r);
// POST /api/v1/projects/{owner}/{repo}/ci/lint: the editor's lint answer for {"body", "ref"}.
void apiLintCI(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
