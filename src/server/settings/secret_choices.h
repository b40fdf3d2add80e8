// The two views of a scope's CI secrets that webhooks need (secret_choices.cpp): the names a
// webhook form or the webhook token API may offer, each with the scope it comes from, and the
// name-to-value map one delivery expands its templates with. A group's secrets reach the
// webhooks of the group's repositories; a repository secret of the same name wins. Uses store
// (secrets, groups) and the request's language.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/groups.h"
#include "store/kinds.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// A secret name offered to a webhook form.
struct SecretChoice {
  std::string Name;
  std::string Source;  // The scope kind it comes from: "group" or "repo".
  std::string Label;   // "Group %s" or "Repository %s", in the request's language.
};

// One scope's secrets by name, each with the kind and label; none when the list fails.
std::vector<SecretChoice> choicesFrom(Server& srv, http::Request& r, store::ScopeKind kind,
                                      std::int64_t id, std::string_view label);
// The owning group's choices first (when the repository belongs to a group that can be read),
// then the repository's own; a name in both is offered twice.
std::vector<SecretChoice> repoSecretChoices(Server& srv, http::Request& r, const store::Repo& repo);
std::vector<SecretChoice> groupSecretChoices(Server& srv, http::Request& r,
                                             const store::Group& group);

// The clear values a delivery of a webhook of the scope may expand, write-only ones included
// and protected ones only when protected_ref is set: for a repository's webhook the owning
// group's values with the repository's own over them; for a group's webhook the group's alone.
// Built anew for every delivery; a store failure gives no partial map.
Result<std::map<std::string, std::string>> hookSecrets(Server& srv, const base::Context& ctx,
                                                       store::ScopeKind kind, std::int64_t id,
                                                       bool protected_ref, const store::Repo& repo);

}  // namespace wendrix::server
