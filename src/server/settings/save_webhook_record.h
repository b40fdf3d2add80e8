// The one validate-and-store path of webhook definitions (save_webhook_record.cpp), shared by
// the webhook form, the webhook token API and the patch of a webhook, and the stored form of
// a webhook's preset input. It checks no rights: its callers have. Uses webhook (presets,
// filters) and store (webhooks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/kinds.h"
#include "store/webhooks.h"
#include "webhook/presets.h"

namespace wendrix::server {

class Server;

// What a form or an API call defines of a webhook besides its name.
struct WebhookDef {
  std::string Preset;
  std::string Filter;  // The branch filter.
  std::vector<std::string> Events;
  webhook::Input In;
  // Whether the webhook delivers; none makes a new webhook active and leaves a stored one's
  // flag as it was.
  std::optional<bool> Active;
};

// The checks, in the order that decides which message a user sees: "err.preset" for a name
// that is not one of the thirteen presets exactly, "err.whFilter" for a branch filter
// (trimmed) that does not compile, "err.pickEvent" for no events, then the preset's own
// checks. An id of 0 or less creates a webhook (active unless def.Active says otherwise) and
// gives its id; a positive id rewrites that webhook of the scope (its active flag as def.Active
// says, else as it was; ErrNotFound when the scope has none) and gives it back. The name is stored as passed, the input as the webhook's Fields.
Result<std::int64_t> saveWebhookRecord(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                       std::int64_t scope_id, std::int64_t id,
                                       std::string_view name, const WebhookDef& def);

// The row saveWebhookRecord stores, after its checks, without storing it.
Result<store::Webhook> checkedWebhook(Server& srv, store::ScopeKind kind, std::int64_t scope_id,
                                      std::int64_t id, std::string_view name,
                                      const WebhookDef& def);

// The input as the JSON object of its fifteen keys, in the order of Input.
std::string inputFieldsJSON(const webhook::Input& in);
// The input that Fields holds; none when it is empty or not such an object of strings.
std::optional<webhook::Input> inputFromFields(std::string_view fields);

}  // namespace wendrix::server
