// The partial update of a webhook (op_patch_webhook.cpp): the members a JSON request names
// replace the stored definition's fields, which is then validated and stored again through
// the form's save path. Uses the settings area (save path, drafts), the administration
// operations' rights check and store (webhooks).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "store/kinds.h"
#include "store/users.h"
#include "store/webhooks.h"
#include "webhook/presets.h"

namespace wendrix::server {

class Server;

// The fifteen preset inputs of a stored webhook as its edit form shows them (method "POST"
// when it has none).
webhook::Input inputOf(const store::Webhook& hook);

// The webhook as stored after the patch. body is a JSON object; its string members replace
// the stored values ("name", "preset", "url", "token", "method" and "headers" only when not
// blank), "events" the event list, and "active" (a boolean; anything else is ignored) the
// flag, once the rest is saved. 403 "err.forbidden" for a caller who does not maintain the
// scope, 404 "err.notFound" for an id the scope does not have, 400 "err.json" for a member of
// the wrong type, 400 with the save's refusal; a failed patch changes nothing. The flag is
// saved with the definition, in one statement.
Result<store::Webhook> opPatchWebhook(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                      std::int64_t scope_id, std::int64_t id,
                                      const nlohmann::json& body, const store::User& actor);

}  // namespace wendrix::server
