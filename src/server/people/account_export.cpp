// The account export "wendrix-export.json": the account, its tokens (never their text) and SSH
// keys, and the CI secrets of the repositories and groups the user maintains.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/core/api.h"
#include "server/core/server.h"
#include "server/people/account.h"
#include "store/groups.h"
#include "store/kinds.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/secrets.h"
#include "store/sshkeys.h"
#include "store/store.h"
#include "store/tokens.h"

namespace wendrix::server {

namespace {

using Json = nlohmann::ordered_json;

// A zero time is written as the first instant of year 1, as every reader of the format expects.
std::string timeText(base::Time t) {
  return base::IsZero(t) ? "0001-01-01T00:00:00Z" : base::FormatRFC3339(t);
}

// One scope's secrets by name; a write-only value stays in the store and is written empty.
void addSecrets(store::Store& st, const base::Context& ctx, store::ScopeKind kind, std::int64_t id,
                const std::string& scope, Json& rows) {
  auto metas = store::ListSecrets(st, ctx, kind, id);
  if (!metas || metas->empty()) return;
  auto values = store::SecretValues(st, ctx, kind, id, {.Protected = true, .WriteOnly = false})
                    .value_or(std::map<std::string, std::string>{});
  for (const store::SecretMeta& m : *metas) {
    std::string value;
    if (!m.WriteOnly()) {
      if (auto it = values.find(m.Name); it != values.end()) value = it->second;
    }
    rows.push_back(Json{{"scope", scope}, {"name", m.Name}, {"value", value}});
  }
}

Json secretRows(store::Store& st, const base::Context& ctx, const store::User& user) {
  Json rows = Json::array();
  const access::Role maintainer(access::kMaintainer);
  for (std::int64_t id :
       store::ListRepoIDs(st, ctx, user.ID).value_or(std::vector<std::int64_t>{})) {
    auto role = store::EffectiveRole(st, ctx, user.ID, id);
    if (!role || *role != maintainer) continue;
    auto repo = store::RepoByID(st, ctx, id);
    if (!repo) continue;
    addSecrets(st, ctx, store::ScopeKind::kRepo, id, "repo:" + repo->FullPath(), rows);
  }
  for (const store::Group& g :
       store::ListGroups(st, ctx, user.ID).value_or(std::vector<store::Group>{})) {
    auto role = store::GroupRole(st, ctx, g.ID, user.ID);
    if (!role || *role != maintainer) continue;
    addSecrets(st, ctx, store::ScopeKind::kGroup, g.ID, "group:" + g.Path, rows);
  }
  return rows;
}

// An empty or unreadable list is null.
template <class T, class F>
Json listOrNull(const Result<std::vector<T>>& items, F convert) {
  if (!items || items->empty()) return nullptr;
  Json out = Json::array();
  for (const T& item : *items) out.push_back(convert(item));
  return out;
}

}  // namespace

std::string opExport(Server& srv, const base::Context& ctx, const store::User& user,
                     base::Time now) {
  store::Store& st = *srv.Store;
  Json secrets = secretRows(st, ctx, user);
  // The members in the sorted order of their keys.
  Json doc;
  doc["account"] = Json{{"avatar_url", user.AvatarURL},
                        {"id", user.AuthID},
                        {"instance_admin", user.InstanceAdmin},
                        {"username", user.Username}};
  doc["exported_at"] = base::FormatRFC3339(now);
  doc["secrets"] = secrets.empty() ? Json(nullptr) : secrets;
  doc["ssh_keys"] = listOrNull(store::ListSSHKeys(st, ctx, user.ID), [](const store::SSHKey& k) {
    return Json{{"ID", k.ID},
                {"UserID", k.UserID},
                {"Name", k.Name},
                {"PublicKey", k.PublicKey},
                {"Fingerprint", k.Fingerprint},
                {"CreatedAt", timeText(k.CreatedAt)}};
  });
  doc["tokens"] = listOrNull(store::ListTokens(st, ctx, user.ID), [](const store::TokenInfo& t) {
    return Json{{"ID", t.ID},
                {"Name", t.Name},
                {"Prefix", t.Prefix},
                {"Scopes", t.Scopes},
                {"CreatedAt", timeText(t.CreatedAt)},
                {"LastUsedAt", timeText(t.LastUsedAt)},
                {"ExpiresAt", timeText(t.ExpiresAt)}};
  });
  std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
  // "<", ">" and "&" only occur inside texts; as escapes the document is safe in any page.
  return htmlSafe(text) + '\n';
}

}  // namespace wendrix::server
