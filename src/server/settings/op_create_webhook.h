// Creating a webhook for the JSON API (op_create_webhook.cpp): the maintainer check, then the
// checks and the insert of the form's save path, without the form's stored input. Uses the
// administration operations' rights check and store (webhooks).
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "server/settings/save_webhook_record.h"
#include "store/kinds.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

struct NewWebhook {
  store::User Actor;
  std::string Name;  // Trimmed here.
  WebhookDef Def;  // Def.Active none makes an active webhook.
};

// The new webhook's id. 403 "err.forbidden" for a caller who does not maintain the scope;
// every other failure (the checks of saveWebhookRecord, the insert) is 400. The webhook keeps
// no Fields, so its form later shows the templates as inputs.
Result<std::int64_t> opCreateWebhook(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                     std::int64_t scope_id, const NewWebhook& req);

}  // namespace wendrix::server
