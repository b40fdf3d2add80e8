// Removing a webhook.
#include "server/settings/op_delete_webhook.h"

#include "server/admin/admin_ops.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "store/store.h"
#include "store/webhooks.h"

namespace wendrix::server {

Status opDeleteWebhook(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                       std::int64_t scope_id, std::int64_t id, const store::User& actor) {
  TRY(manageScope(srv, ctx, kind, scope_id, actor));
  // Removing what is not there is no error; a store that fails is.
  auto done = store::DeleteWebhook(*srv.Store, ctx, kind, scope_id, id);
  if (!done && !done.error().Is(store::ErrNotFound)) return Fail(opError(500, done.error()));
  return {};
}

}  // namespace wendrix::server
