// The webhooks area's own state (Server::area): the dispatcher through which every event of a
// repository reaches the webhooks of the repository and of its group, and the delivery queue
// that serve hands it. The dispatcher is made from the server on first use with what the web
// layer gives it (store, base URL, log, the secret values of a scope, the backup notice, the
// enrichment); serve adds the failure mail and the queue before anything raises an event. Uses
// webhook, issueops and the settings area.
#pragma once

#include <cstdint>
#include <vector>

#include "webhook/dispatch.h"
#include "webhook/event.h"
#include "webhook/queue.h"

namespace wendrix::server {

class Server;

struct WebhookArea {
  explicit WebhookArea(Server& srv);
  webhook::Dispatcher Dispatcher;  // Set up before serving; read-only afterwards.
  // Where events wait for their deliveries; set by serve, which stops it before the store
  // closes. Absent (a server that does not serve): events are delivered on the raiser's task.
  webhook::Queue* Queue = nullptr;
};

WebhookArea& webhookArea(Server& srv);

// The event of the repository to its webhooks: completed and enriched on the caller's task,
// then queued for the hooks of the repository and of its group (webhook::Enqueue), so the
// caller never waits for a receiver; a failed pipeline also goes to the failure mail. Nothing
// fails back to the caller.
void Dispatch(Server& srv, std::int64_t repo_id, webhook::Event ev);

// The events of the repository raised together (a push's over its refs) to its webhooks, in
// their order, as one entry of the queue (webhook::EnqueueAll): however many refs a push moved,
// it costs the queue one place. Without a queue each is dispatched in turn.
void dispatchPushEvents(Server& srv, std::int64_t repo_id, std::vector<webhook::Event> events);

// As dispatchPushEvents for a batch its raiser keeps until delivered (webhook::EnqueueKept):
// the push queue's, journaled. Without a queue each is dispatched in turn and the keeper told.
void dispatchKeptPushEvents(Server& srv, std::int64_t repo_id, std::vector<webhook::Event> events,
                            webhook::Keeper keeper);

}  // namespace wendrix::server
