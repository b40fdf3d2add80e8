// What the settings page of a repository and the group page both show (scope_parts.cpp): the
// member list as templates see it and the webhook section (list, copy targets, edit form).
// Uses the store's members and the webhooks area.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "http/fwd.h"
#include "server/settings/secret_choices.h"
#include "store/kinds.h"
#include "store/members.h"
#include "tmpl/value.h"

namespace wendrix::server {

class Server;
struct View;

// Each member with UserID, Username, AvatarURL, Role, Pending and Owner (the user owner_id;
// 0 marks nobody).
tmpl::Value memberList(const std::vector<store::Member>& members, std::int64_t owner_id);

// Hooks, HookTargets, HookEdit and HookSecrets of the page, in that order.
void webhookSection(Server& srv, http::Request& r, View& v, std::string_view tab,
                    store::ScopeKind kind, std::int64_t scope_id,
                    std::vector<SecretChoice> secrets);

}  // namespace wendrix::server
