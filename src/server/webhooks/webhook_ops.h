// The one path by which a webhook definition is validated and stored (webhook_ops.cpp), shared
// by the settings forms, the webhook token API and the patch operation, and the two
// operations the JSON API's create and delete rows call. The preset fields travel as
// webhook::Input and are kept beside the prepared templates as JSON text (Fields), so a form
// can show what was typed rather than what the preset made of it. Uses the admin area's
// rights check, the webhook module (presets, branch filter) and the store's webhook rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/kinds.h"
#include "store/users.h"
#include "webhook/presets.h"

namespace wendrix::server {

class Server;

// What a form or an API request says about a webhook besides its name.
struct HookDefinition {
  std::string Preset;
  std::string BranchFilter;
  std::vector<std::string> Events;  // Stored in this order, as received.
  webhook::Input In;
};

// Checks in this order, each with its own message: the preset is one of the thirteen names
// exactly ("err.preset"), the trimmed branch filter compiles ("err.whFilter"), at least one
// event ("err.pickEvent"), then the preset prepares the templates (its own error). Then id 0
// or less creates an active webhook, a positive id rewrites that webhook of the scope (its
// active flag stays; the store's not-found error for an id of another scope). The name is
// stored as given. Checks no rights: the callers have. The new or same id.
Result<std::int64_t> saveWebhookRecord(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                       std::int64_t scope_id, std::int64_t hook_id,
                                       std::string_view name, const HookDefinition& def);

// The JSON API's create: a maintainer of the scope only (403 "err.forbidden"); the name is
// trimmed; every validation or store failure is a 400. Stores no Fields, so the edit form
// rebuilds its inputs from the templates. The new id.
Result<std::int64_t> opCreateWebhook(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                     std::int64_t scope_id, const store::User& actor,
                                     std::string_view name, const HookDefinition& def);

// A maintainer of the scope only (403 "err.forbidden"); an id the scope does not have is gone
// already and succeeds; any other store failure is passed on.
Status opDeleteWebhook(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                       std::int64_t scope_id, std::int64_t hook_id, const store::User& actor);

// The preset input as the JSON object a webhook keeps in Fields: all fifteen keys, in the
// order of webhook::Input.
std::string inputFields(const webhook::Input& in);
// The stored Fields back; nothing for an empty text or one that is not such an object.
std::optional<webhook::Input> inputFromFields(std::string_view fields);

}  // namespace wendrix::server
