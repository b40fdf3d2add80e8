// The API gateway's rows that change and copy one webhook (hook_api.cpp), for a project or a
// group, and the copy form of the webhook lists. Each side resolves its scope with the
// gateway's guards (maintainer) and calls the shared patch or copy operation; the form answers
// with a redirect to the webhook list and a one-shot notice. Uses the API gateway, the scope
// guards and the patch and copy operations.
#pragma once

#include "http/fwd.h"

namespace wendrix::server {

class Server;

// "PATCH /api/v1/projects/{owner}/{repo}/webhooks/{id}", "PATCH /api/v1/groups/{path}/
// webhooks/{id}": the webhook as stored after the patch.
void apiPatchProjectHook(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiPatchGroupHook(Server& srv, http::ResponseWriter& w, http::Request& r);
// "POST /api/v1/projects/{owner}/{repo}/webhooks/{id}/copy", "POST /api/v1/groups/{path}/
// webhooks/{id}/copy": 201 with the copy, its scope and the secrets copied and missing.
void apiCopyProjectHook(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiCopyGroupHook(Server& srv, http::ResponseWriter& w, http::Request& r);

// "POST /{owner}/{repo}/-/webhooks/copy" and "POST /groups/{path}/webhooks/copy".
void repoWebhookCopy(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupWebhookCopy(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
