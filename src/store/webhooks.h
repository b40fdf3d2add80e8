// Webhook definitions of repositories and groups and their delivery log (webhooks.cpp). Every
// operation on one webhook names its scope too, so a webhook is reachable only through its own
// repository or group. Presets, templates, filters and the delivery itself belong to the
// webhook module. Uses store and base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/kinds.h"

namespace wendrix::store {

class Store;

// The newest deliveries each webhook keeps; adding one drops the older rows.
inline constexpr std::size_t kDeliveriesKept = 8;
inline constexpr std::size_t kDeliveryErrorMax = 500;  // Characters; longer texts are cut.
// The most webhooks one repository or one group holds: every event is offered to each of them,
// on the task of whoever raised it.
inline constexpr std::size_t kWebhooksPerScope = 20;

struct Webhook {
  std::int64_t ID = 0;
  ScopeKind Scope = ScopeKind::kRepo;
  std::int64_t ScopeID = 0;
  std::string Name;
  std::string Preset;  // "generic" when written empty.
  std::string URLTemplate;
  std::map<std::string, std::string> Headers;  // Name to value template.
  std::string BodyTemplate;                    // Empty: the event's JSON document.
  std::vector<std::string> Events;             // The event type names subscribed to.
  std::string BranchFilter;  // Empty, a branch name, or "re:" and a regular expression.
  bool Active = true;
  std::string Method;  // "POST" when written empty.
  std::string Fields;  // The preset form's input as JSON text, kept as it is.
};

// One attempt to deliver an event.
struct Delivery {
  std::string EventType;
  int StatusCode = 0;  // The receiver's HTTP status; 0 when no response came.
  std::string Error;   // Why it failed; empty when a response came.
  base::Time CreatedAt{};
};

// A new active webhook in hook.Scope / hook.ScopeID (hook.ID and hook.Active are not used);
// its id. "err.whLimit" (with the bound) when the scope holds kWebhooksPerScope already.
Result<std::int64_t> CreateWebhook(Store& st, const base::Context& ctx, const Webhook& hook);
// A secret a webhook copy takes along: the scope that holds it and its name.
struct SecretSource {
  ScopeKind Kind = ScopeKind::kRepo;
  std::int64_t ID = 0;
  std::string Name;
};
// A copy of a webhook into hook.Scope / hook.ScopeID (hook.ID is not used; hook.Active is
// kept), after the sealed value of each secret is copied from its scope into that scope
// under the same name, as CopySecret does. One transaction: when the scope is full
// ("err.whLimit"), a secret cannot be copied ("err.secretExists", ErrNotFound) or the row
// cannot be stored, nothing is left behind.
Result<std::int64_t> CreateWebhookWithSecrets(Store& st, const base::Context& ctx,
                                              const Webhook& hook,
                                              const std::vector<SecretSource>& secrets);
// Active or not, by id.
Result<std::vector<Webhook>> ListWebhooks(Store& st, const base::Context& ctx, ScopeKind kind,
                                          std::int64_t scope_id);
// ErrNotFound unless the webhook belongs to that scope.
Result<Webhook> WebhookByID(Store& st, const base::Context& ctx, ScopeKind kind,
                            std::int64_t scope_id, std::int64_t id);
// Rewrites the definition of the webhook hook.ID in hook.Scope / hook.ScopeID, and its active
// flag when active is given (else it stays), in one statement. ErrNotFound when the scope has
// no such webhook.
Status UpdateWebhook(Store& st, const base::Context& ctx, const Webhook& hook,
                     std::optional<bool> active = std::nullopt);
// With its delivery log; ErrNotFound when the scope has no such webhook.
Status DeleteWebhook(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                     std::int64_t id);
// A webhook missing from the scope is no error.
Status SetWebhookActive(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                        std::int64_t id, bool active);
// Logs an attempt (the error text cut to kDeliveryErrorMax characters) and drops the
// webhook's deliveries older than its newest kDeliveriesKept. The caller masks secret values
// in the error text first.
Status AddDelivery(Store& st, const base::Context& ctx, std::int64_t webhook_id,
                   std::string_view event_type, int status_code, std::string_view error);
// Newest first, at most kDeliveriesKept.
Result<std::vector<Delivery>> RecentDeliveries(Store& st, const base::Context& ctx,
                                               std::int64_t webhook_id);

}  // namespace wendrix::store
