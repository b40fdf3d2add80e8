// The webhooks area's own state (Server::area): the dispatcher through which every event of a
// repository reaches the webhooks of the repository and of its group. It is made from the
// server on first use with what the web layer gives it (store, base URL, log, the secret
// values of a scope, the backup notice, the enrichment); serve adds the failure mail before
// anything raises an event. Uses webhook, issueops and the settings area.
#pragma once

#include <cstdint>

#include "webhook/dispatch.h"
#include "webhook/event.h"

namespace wendrix::server {

class Server;

struct WebhookArea {
  explicit WebhookArea(Server& srv);
  webhook::Dispatcher Dispatcher;  // Set up before serving; read-only afterwards.
};

WebhookArea& webhookArea(Server& srv);

// The event of the repository to its webhooks before it returns to the caller
// (webhook::Dispatch): the repository's and the group's hooks side by side, then a failed
// pipeline to the failure mail. Nothing fails back to the caller.
void Dispatch(Server& srv, std::int64_t repo_id, webhook::Event ev);

}  // namespace wendrix::server
