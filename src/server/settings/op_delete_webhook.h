// Removing a webhook (op_delete_webhook.cpp), for the webhook form and the JSON API. Uses the
// administration operations' rights check and store (webhooks).
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "store/kinds.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// 403 "err.forbidden" for a caller who does not maintain the scope. An id the scope does not
// have succeeds and changes nothing.
Status opDeleteWebhook(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                       std::int64_t scope_id, std::int64_t id, const store::User& actor);

}  // namespace wendrix::server
