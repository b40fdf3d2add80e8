// The API's creation of a webhook.
#include "server/settings/op_create_webhook.h"

#include "base/strings.h"
#include "server/admin/admin_ops.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "store/webhooks.h"

namespace wendrix::server {

Result<std::int64_t> opCreateWebhook(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                     std::int64_t scope_id, const NewWebhook& req) {
  TRY(manageScope(srv, ctx, kind, scope_id, req.Actor));
  // The id 0 stands for a row not yet stored. The name is trimmed here because checkedWebhook
  // takes it as passed.
  auto hook = checkedWebhook(srv, kind, scope_id, 0, base::Trim(req.Name), req.Def);
  if (!hook) return Fail(opError(400, hook.error()));
  // checkedWebhook has filled Fields from the input; once they are empty, draftFrom takes its
  // template branch for this webhook.
  hook->Fields.clear();
  auto id = store::CreateWebhookWithSecrets(*srv.Store, ctx, *hook, {});
  if (!id) return Fail(opError(400, id.error()));
  return *id;
}

}  // namespace wendrix::server
