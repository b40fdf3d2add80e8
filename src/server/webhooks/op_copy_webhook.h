// Copying a webhook into another scope or its own (op_copy_webhook.cpp). The copy is the
// stored row as it is; the CI secrets its templates refer to and the target cannot see yet
// are copied along as sealed values, so no secret value leaves the server. Uses the
// administration operations' rights check and store (webhooks, secrets, groups,
// repositories).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/kinds.h"
#include "store/users.h"
#include "store/webhooks.h"

namespace wendrix::server {

class Server;

// Where a copy goes: the copy API's body and the copy form's fields.
struct CopyTarget {
  std::string Type;    // "target_type": "group", "repo" or "project", in any case.
  std::string Target;  // "target": a group path, or owner path "/" name.
  std::string Name;    // "name": blank keeps the source's name.
  std::optional<std::vector<std::string>> Events;  // "events": replaces the source's list.
};

// A scope that may hold CI secrets.
struct scopeRef {
  store::ScopeKind Kind = store::ScopeKind::kRepo;
  std::int64_t ID = 0;
};

// The secret names the webhook's URL, body and header templates refer to, in byte order.
std::vector<std::string> hookSecretRefs(const store::Webhook& hook);
// The scope, then, for a repository of a group, the group.
std::vector<scopeRef> secretScopes(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                   std::int64_t id);
// The names of the scope's secrets; none when they cannot be read.
std::set<std::string> secretNames(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                  std::int64_t id);
// The scope a target names: 400 "err.scope" for another type, 404 "err.notFound" for a
// target that does not exist (a repository needs an owner part).
Result<scopeRef> resolveTarget(Server& srv, const base::Context& ctx, std::string_view type,
                               std::string_view target);

struct CopyResult {
  store::Webhook Hook;               // The new webhook.
  std::vector<std::string> Copied;   // Secrets copied into the target.
  std::vector<std::string> Missing;  // Secrets no scope the actor may take them from holds.
};

// The actor must maintain the source (403 "err.forbidden") and the target (a target they may
// not maintain is 404 "err.notFound", like one that does not exist). The copy is named as
// asked, else like the source (" (2)" added in the source's own scope), takes the events
// asked for (an empty list is "err.pickEvent"), and is inactive when the source is. A secret
// comes from the source repository before its group, and from the group only when the actor
// maintains it. The secrets and the copy are stored together or not at all ("err.secretExists"
// when the target got such a name meanwhile).
Result<CopyResult> opCopyWebhook(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                 std::int64_t scope_id, std::int64_t id, const store::User& actor,
                                 const CopyTarget& target);

}  // namespace wendrix::server
