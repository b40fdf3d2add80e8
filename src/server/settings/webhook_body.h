// The JSON body that defines a whole webhook (webhook_body.cpp), as the webhook token API and
// the API's webhook rows take it: "name", "preset", "branch_filter", "events" and the fifteen
// preset inputs, and "active". Uses the save path's definition.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"
#include "server/settings/save_webhook_record.h"

namespace wendrix::server {

struct WebhookBody {
  std::string Name;
  WebhookDef Def;
};

// Member names match in any letter case and null counts as absent; an absent member is empty
// (an absent "active" makes a new webhook active and keeps a stored one's flag). A body that is not an object, or a member of the wrong type, is 400 "err.json".
Result<WebhookBody> webhookBody(const nlohmann::json& body);

}  // namespace wendrix::server
