// The webhook token API (webhook_token_api.cpp): six routes that the web router serves itself
// for scripts holding a personal access token: create a webhook of a repository or a group,
// replace a webhook's whole definition, list the secret names its webhooks may refer to. The
// token check is the CI secrets API's; only maintainers pass; refusals are plain text and
// answers {"id"} or {"secrets"}. Saving goes through the webhook form's save path. Uses the
// settings area (token check, secret choices, save path) and store.
#pragma once

#include "http/fwd.h"

namespace wendrix::server {

class Server;

// "GET /api/v1/repos/{owner}/{repo}/webhook-secrets", "POST /api/v1/repos/{owner}/{repo}/
// webhooks", "PUT /api/v1/repos/{owner}/{repo}/webhooks/{id}".
void repoWebhookSecrets(Server& srv, http::ResponseWriter& w, http::Request& r);
void repoWebhookAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void repoWebhookUpdate(Server& srv, http::ResponseWriter& w, http::Request& r);
// "GET /api/v1/groups/{path}/webhook-secrets", "POST /api/v1/groups/{path}/hooks",
// "PUT /api/v1/groups/{path}/hooks/{id}".
void groupWebhookSecrets(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupWebhookAPI(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupWebhookUpdate(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
