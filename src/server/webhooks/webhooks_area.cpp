// The webhooks area's dispatcher.
#include "server/webhooks/webhooks_area.h"

#include <utility>

#include "server/core/server.h"
#include "server/settings/secret_choices.h"
#include "server/webhooks/enrich.h"

namespace wendrix::server {

// Hands repository events to the webhook code, either through the delivery queue or directly. The
// constructor fills one Dispatcher from the server, and the three dispatch functions share it,
// each choosing its path by whether Queue is set at that moment. The callbacks hold the server by
// reference, so it must outlive this area.
WebhookArea::WebhookArea(Server& srv) {
  Dispatcher.Store = srv.Store;
  Dispatcher.BaseURL = srv.Cfg.BaseURL;
  Dispatcher.Log = srv.Log;
  Dispatcher.HookSecrets = [&srv](const base::Context& ctx, store::ScopeKind kind,
                                  std::int64_t scope_id, bool protected_ref,
                                  const store::Repo& repo) {
    return hookSecrets(srv, ctx, kind, scope_id, protected_ref, repo);
  };
  Dispatcher.BackupChanged = [&srv] { srv.BackupChanged(); };
  Dispatcher.Enrich = [&srv](const base::Context& ctx, const store::Repo& repo, webhook::Event ev) {
    return enrichEvent(srv, ctx, repo, std::move(ev));
  };
}

WebhookArea& webhookArea(Server& srv) { return srv.area<WebhookArea>(); }

void Dispatch(Server& srv, std::int64_t repo_id, webhook::Event ev) {
  WebhookArea& area = webhookArea(srv);
  if (area.Queue) {
    webhook::Enqueue(area.Dispatcher, *area.Queue, repo_id, std::move(ev));
  } else {
    webhook::Dispatch(area.Dispatcher, repo_id, std::move(ev));
  }
}

void dispatchPushEvents(Server& srv, std::int64_t repo_id, std::vector<webhook::Event> events) {
  WebhookArea& area = webhookArea(srv);
  if (area.Queue) {
    webhook::EnqueueAll(area.Dispatcher, *area.Queue, repo_id, std::move(events));
    return;
  }
  // Vector order is delivery order here; an empty batch does nothing.
  for (webhook::Event& ev : events) webhook::Dispatch(area.Dispatcher, repo_id, std::move(ev));
}

void dispatchKeptPushEvents(Server& srv, std::int64_t repo_id, std::vector<webhook::Event> events,
                            webhook::Keeper keeper) {
  WebhookArea& area = webhookArea(srv);
  if (area.Queue) {
    webhook::EnqueueKept(area.Dispatcher, *area.Queue, repo_id, std::move(events),
                         std::move(keeper));
    return;
  }
  // A missing current counts as yes. It is asked once, before the first event, so a change midway
  // does not stop the rest.
  if (!keeper.current || keeper.current())
    for (webhook::Event& ev : events) webhook::Dispatch(area.Dispatcher, repo_id, std::move(ev));
  // Runs even when current said no: three stale events give no dispatch but still one finished
  // call.
  if (keeper.finished) keeper.finished();
}

}  // namespace wendrix::server
