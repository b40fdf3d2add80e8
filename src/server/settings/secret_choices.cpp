// Secret choices of webhook forms and the secret values of one delivery.
#include "server/settings/secret_choices.h"

#include <utility>

#include "http/request.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "store/secrets.h"

namespace wendrix::server {

// Gathers CI secrets for webhooks in two separate ways. choicesFrom lists names with a source and
// a label, and the two functions after it build a form's choices from that, treating a failed read
// as an empty list. hookSecrets reads the clear values and passes a store error up instead. Both
// take the owning group before the repository, but only hookSecrets merges equal names.
std::vector<SecretChoice> choicesFrom(Server& srv, http::Request& r, store::ScopeKind kind,
                                      std::int64_t id, std::string_view label) {
  std::vector<SecretChoice> out;
  auto list = store::ListSecrets(*srv.Store, r.Context(), kind, id);
  if (!list) return out;
  for (const store::SecretMeta& s : *list) {
    out.push_back({s.Name, std::string(store::ScopeKindText(kind)), std::string(label)});
  }
  return out;
}

std::vector<SecretChoice> repoSecretChoices(Server& srv, http::Request& r,
                                            const store::Repo& repo) {
  std::vector<SecretChoice> out;
  if (repo.OwnerKind == store::RepoOwner::kGroup) {
    // The group is loaded for the path in its label; hookSecrets shows no label and uses OwnerID
    // directly.
    if (auto group = store::GroupByID(*srv.Store, r.Context(), repo.OwnerID)) {
      out = choicesFrom(srv, r, store::ScopeKind::kGroup, group->ID,
                        tr(r, "wh.src.group", group->Path));
    }
  }
  auto own =
      choicesFrom(srv, r, store::ScopeKind::kRepo, repo.ID, tr(r, "wh.src.repo", repo.FullPath()));
  // Equal names are not merged: TOKEN in both scopes gives two entries, told apart by Source and
  // Label.
  out.insert(out.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return out;
}

std::vector<SecretChoice> groupSecretChoices(Server& srv, http::Request& r,
                                             const store::Group& group) {
  return choicesFrom(srv, r, store::ScopeKind::kGroup, group.ID, tr(r, "wh.src.group", group.Path));
}

Result<std::map<std::string, std::string>> hookSecrets(Server& srv, const base::Context& ctx,
                                                       store::ScopeKind kind, std::int64_t id,
                                                       bool protected_ref,
                                                       const store::Repo& repo) {
  // Webhook templates are machine use, like CI jobs: write-only values take part.
  const store::SecretSelection which{.Protected = protected_ref, .WriteOnly = true};
  std::map<std::string, std::string> out;
  // For a group's webhook, id already names the group, so the read below covers it.
  if (kind == store::ScopeKind::kRepo && repo.OwnerKind == store::RepoOwner::kGroup) {
    out = TRY(store::SecretValues(*srv.Store, ctx, store::ScopeKind::kGroup, repo.OwnerID, which));
  }
  auto own = TRY(store::SecretValues(*srv.Store, ctx, kind, id, which));
  // Assignment replaces the group's value: TOKEN=a from the group and TOKEN=b from the repository
  // give b. An insert would keep a.
  for (auto& [name, value] : own) out[name] = std::move(value);
  return out;
}

}  // namespace wendrix::server
