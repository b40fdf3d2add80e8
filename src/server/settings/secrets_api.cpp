// The CI-secrets JSON API and the inheritance of group secrets.
#include "server/settings/secrets_api.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "access/roles.h"
#include "access/scopes.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "http/request.h"
#include "http/response.h"
#include "server/admin/admin_ops.h"
#include "server/core/api.h"
#include "server/core/api_door.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/repo/api_guard.h"
#include "server/settings/secrets.h"
#include "server/settings/token_api.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/secrets.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Listing and revealing ask the token for kRead, while the four routes that change the store
// (create, update, replace, delete) ask for kWrite. The maintainer check is the same for both
// classes.
constexpr auto kRead = access::ScopeClass::kAPIRead;
constexpr auto kWrite = access::ScopeClass::kAPIWrite;

// The scope a route of the secrets API acts on, with the caller who passed its checks.
struct APIScope {
  // Kind and ID travel together into each store call, because an ID alone does not tell a
  // repository from a group. Both functions below set the two fields explicitly, so the defaults
  // are not relied on.
  store::ScopeKind Kind = store::ScopeKind::kRepo;
  std::int64_t ID = 0;
};

// The scope of the path for a maintainer: a caller who may not see it learns nothing more than
// of a scope that does not exist (404), one who sees it without managing it gets 403.
std::optional<APIScope> secretAPIRepo(Server& srv, http::ResponseWriter& w, http::Request& r,
                                      access::ScopeClass need) {
  // The order is token, path, role. A request without a usable token is answered before the
  // repository is looked up, so its 401 or 403 does not depend on whether the path exists. When
  // webhookAPIUser returns nothing it has already written the answer, and nothing more may be
  // written here.
  auto user = webhookAPIUser(srv, w, r, need);
  if (!user) return std::nullopt;
  auto repo = pathRepo(srv, r);
  if (!repo) {
    answerScopeRefusal(w, r, repo.error());
    return std::nullopt;
  }
  // The user is moved into the caller, so it must not be read after this line. Setting kPersonal
  // by hand is correct because webhookAPIUser has refused each other kind of token.
  apiCaller caller{callerKind::kPersonal, std::move(*user)};
  // The role itself is not needed later, only whether it was granted. The reason inside the
  // refusal picks the answer: kHidden becomes 404, any other reason 403.
  if (auto role = repoRole(srv, r, caller, *repo, access::kMaintainer); !role) {
    answerScopeRefusal(w, r, role.error());
    return std::nullopt;
  }
  return APIScope{store::ScopeKind::kRepo, repo->ID};
}

// The group counterpart of secretAPIRepo, with the same order of checks and the same answers, but
// over pathGroup and groupRole. A change to the refusals of one belongs in the other too, or the
// two scopes start to answer differently.
std::optional<APIScope> secretAPIGroup(Server& srv, http::ResponseWriter& w, http::Request& r,
                                       access::ScopeClass need) {
  auto user = webhookAPIUser(srv, w, r, need);
  if (!user) return std::nullopt;
  auto group = pathGroup(srv, r);
  if (!group) {
    answerScopeRefusal(w, r, group.error());
    return std::nullopt;
  }
  apiCaller caller{callerKind::kPersonal, std::move(*user)};
  if (auto role = groupRole(srv, r, caller, *group, access::kMaintainer); !role) {
    answerScopeRefusal(w, r, role.error());
    return std::nullopt;
  }
  return APIScope{store::ScopeKind::kGroup, group->ID};
}

// A failure of a secret call in plain text with the status of secretStatus.
void writeSecretErr(Server& srv, http::ResponseWriter& w, http::Request& r, const Error& err) {
  // Localised errors and the not-found error are ordinary outcomes for the client and are answered
  // without a log entry. What remains is logged with the request's path. The logger may be null,
  // hence the last test.
  if (!err.AsLocalised() && !err.Is(store::ErrNotFound) && srv.Log)
    srv.Log->Error("request", {base::ErrAttr(err), {"path", r.Path()}});
  http::WriteError(w, trErr(r, err), secretStatus(err));
}

// Holds the description only, never the value, which is why its answers can be written with
// ClearValue::kNo. A write-only secret appears as "invisible", the same word the create body uses,
// and an unset creation time becomes an empty string instead of a formatted zero date.
ojson secretMetaJSON(const store::SecretMeta& s) {
  return ojson{{"name", s.Name},
               {"protected", s.Protected},
               {"invisible", s.WriteOnly()},
               {"expand", s.Expand},
               {"created_at", base::IsZero(s.CreatedAt) ? "" : base::FormatRFC3339(s.CreatedAt)}};
}

// The description of the scope's secret of exactly this name; ErrNotFound without one.
Result<store::SecretMeta> secretMeta(Server& srv, http::Request& r, const APIScope& s,
                                     std::string_view name) {
  // The whole list of the scope is read and searched one by one. A failure of the store is passed
  // on unchanged by TRY, so the caller can still tell it from a missing name.
  auto list = TRY(store::ListSecrets(*srv.Store, r.Context(), s.Kind, s.ID));
  for (store::SecretMeta& m : list) {
    // The comparison is exact, letter case included, so the name must already be trimmed the way
    // it was given to the store. The list is local and about to go away, so the match is moved out
    // instead of copied.
    if (m.Name == name) return std::move(m);
  }
  return Fail(store::ErrNotFound);
}

// The body of the write routes, as the issue API reads its bodies: the first JSON value of at
// most 1 MiB, an object whose member names match in any letter case, null counting as absent.
// Anything else is "err.json".
struct secretBody {
  std::string Name;
  std::string Value;
  bool Protected = false;
  bool Invisible = false;
  // Stays optional past the reading, unlike the two flags above: absent means the stored flag is
  // left alone, while an explicit false is written.
  std::optional<bool> Expand;
};

// An absent member leaves the target as it was, so a body without "name" or "value" gives an empty
// string here and no error. A member of another type, such as "name": 5, is refused and not
// converted.
Status readText(const json& body, std::string_view key, std::string& into) {
  const json* v = bodyMember(body, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(errJSON());
  into = v->get<std::string>();
  return {};
}

// Only a JSON true or false counts. The text "true" or the number 1 is refused with errJSON, and
// an absent member leaves the optional empty for the caller to interpret.
Status readFlag(const json& body, std::string_view key, std::optional<bool>& into) {
  const json* v = bodyMember(body, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(errJSON());
  into = v->get<bool>();
  return {};
}

// Each TRY ends the function at the first member of the wrong type, so a caller gets either a
// complete body or an error, never a half-filled one.
Result<secretBody> readSecretBody(http::Request& r) {
  // An empty body is refused like every other shape but an object.
  auto body = TRY(readBody(r, emptyBody::kRefused));
  secretBody out;
  std::optional<bool> isProtected, invisible;
  TRY(readText(body, "name", out.Name));
  TRY(readText(body, "value", out.Value));
  TRY(readFlag(body, "protected", isProtected));
  TRY(readFlag(body, "invisible", invisible));
  TRY(readFlag(body, "expand", out.Expand));
  // From here on an absent flag and false are the same. An update whose body leaves out
  // "protected" therefore hands false to the store.
  out.Protected = isProtected.value_or(false);
  out.Invisible = invisible.value_or(false);
  return out;
}

// A failed read is answered with a fixed 500 and does not pass through secretStatus as the other
// routes' errors do.
void secretListAPI(Server& srv, http::ResponseWriter& w, http::Request& r, const APIScope& s) {
  auto list = store::ListSecrets(*srv.Store, r.Context(), s.Kind, s.ID);
  if (!list) {
    if (srv.Log) srv.Log->Error("request", {base::ErrAttr(list.error()), {"path", r.Path()}});
    return http::WriteError(w, trErr(r, list.error()), 500);
  }
  // Starts with an empty array, so a scope without secrets answers "secrets": [] and the member is
  // present in each successful answer.
  ojson out = {{"secrets", ojson::array()}};
  for (const store::SecretMeta& m : *list) out["secrets"].push_back(secretMetaJSON(m));
  if (s.Kind == store::ScopeKind::kRepo) {
    // The repository is read again because APIScope carries only its ID, while inheritedSecrets
    // needs the owner. If this read fails, "inherited" is left out and the scope's own secrets are
    // still answered with 200. For a group the member is never written.
    if (auto repo = store::RepoByID(*srv.Store, r.Context(), s.ID)) {
      out["inherited"] = ojson::array();
      for (const InheritedSecret& i : inheritedSecrets(srv, r.Context(), *repo)) {
        out["inherited"].push_back(ojson{{"name", i.Name},
                                         {"group", i.Group},
                                         {"protected", i.Protected},
                                         {"overridden", i.Overridden}});
      }
    }
  }
  writeSecretJSON(w, 200, out, ClearValue::kNo);
}

// Selects the store call, the source of the name and the success status in secretWriteAPI.
enum class WriteMode { kCreate, kUpdate, kReplace };

// The common path of the three write routes: read the body, write the secret, set the expand flag
// if one was sent, then read the description back for the answer. A malformed body ends it before
// the store is touched.
void secretWriteAPI(Server& srv, http::ResponseWriter& w, http::Request& r, const APIScope& s,
                    WriteMode mode) {
  auto body = readSecretBody(r);
  if (!body) return writeSecretErr(srv, w, r, body.error());
  // A create names the secret in its body; the others act on the path's name, whatever the
  // body says.
  const std::string name(
      base::TrimUnicodeSpace(mode == WriteMode::kCreate ? body->Name : r.PathValue("name")));
  const base::Context& ctx = r.Context();
  Status written;
  // Only the create uses "invisible", to choose the kind of the new secret. For update and replace
  // the member is type-checked with the rest of the body and then ignored.
  switch (mode) {
    case WriteMode::kCreate:
      written = store::CreateSecret(
          *srv.Store, ctx, s.Kind, s.ID, name, body->Value, body->Protected,
          body->Invisible ? store::SecretKind::kWriteOnly : store::SecretKind::kVisible);
      break;
    case WriteMode::kUpdate:
      written =
          store::UpdateSecret(*srv.Store, ctx, s.Kind, s.ID, name, body->Value, body->Protected);
      break;
    case WriteMode::kReplace:
      written =
          store::ReplaceSecret(*srv.Store, ctx, s.Kind, s.ID, name, body->Value, body->Protected);
      break;
  }
  // This must come before the flag update. Without the return, a create refused because the name
  // is taken would go on to change the expand flag of the secret that already holds it.
  if (!written) return writeSecretErr(srv, w, r, written.error());
  // The value is stored; a failing flag update leaves the old flag and is not reported.
  if (body->Expand)
    (void)store::SetSecretExpand(*srv.Store, ctx, s.Kind, s.ID, name, *body->Expand);
  // The answer is built from what the store now holds, not from the request, so it carries the
  // stored creation time and shows the flag as it really stands if setting it failed.
  auto meta = secretMeta(srv, r, s, name);
  if (!meta) return writeSecretErr(srv, w, r, meta.error());
  writeSecretJSON(w, mode == WriteMode::kCreate ? 201 : 200, secretMetaJSON(*meta),
                  ClearValue::kNo);
}

// Whether a value may be shown is the store's decision, and its refusal is answered through
// secretStatus, where "err.secretHidden", for instance, becomes 403.
void secretRevealAPI(Server& srv, http::ResponseWriter& w, http::Request& r, const APIScope& s) {
  const std::string name(base::TrimUnicodeSpace(r.PathValue("name")));
  auto value = store::RevealSecret(*srv.Store, r.Context(), s.Kind, s.ID, name);
  if (!value) return writeSecretErr(srv, w, r, value.error());
  // The one answer in this code that carries a clear value, so it has to be marked kYes to get the
  // no-store header.
  writeSecretJSON(w, 200, ojson{{"name", name}, {"value", *value}}, ClearValue::kYes);
}

// Success is a bare 204 without a body. If the store reports the name as not found, the answer is
// 404.
void secretDeleteAPI(Server& srv, http::ResponseWriter& w, http::Request& r, const APIScope& s) {
  const std::string name(base::TrimUnicodeSpace(r.PathValue("name")));
  auto done = store::DeleteSecret(*srv.Store, r.Context(), s.Kind, s.ID, name);
  if (!done) return writeSecretErr(srv, w, r, done.error());
  w.WriteHeader(204);
}

}  // namespace

// Overridden secrets stay in the result and are only flagged, so a caller that wants the effective
// ones has to skip them itself.
std::vector<InheritedSecret> inheritedSecrets(Server& srv, const base::Context& ctx,
                                              const store::Repo& repo) {
  std::vector<InheritedSecret> out;
  // OwnerID refers to a group only for this owner kind, so the test must precede GroupByID.
  // Otherwise a user's ID could match an unrelated group.
  if (repo.OwnerKind != store::RepoOwner::kGroup) return out;
  auto group = store::GroupByID(*srv.Store, ctx, repo.OwnerID);
  if (!group) return out;
  auto fromGroup = store::ListSecrets(*srv.Store, ctx, store::ScopeKind::kGroup, group->ID);
  // Without group secrets there is nothing to compare, so the repository's own list is not read.
  if (!fromGroup || fromGroup->empty()) return out;
  // The repository's own names, for the lookup below. If they cannot be read the set stays empty,
  // and each row is then reported as not overridden.
  std::set<std::string, std::less<>> own;
  if (auto list = store::ListSecrets(*srv.Store, ctx, store::ScopeKind::kRepo, repo.ID)) {
    for (const store::SecretMeta& m : *list) own.insert(m.Name);
  }
  for (const store::SecretMeta& m : *fromGroup) {
    // With A and B in the group and B and C in the repository, the result is A with Overridden
    // false and B with Overridden true. C is not inherited and does not appear.
    out.push_back({m.Name, group->Path, group->Name, m.Protected, own.contains(m.Name)});
  }
  return out;
}

// This and the routes below share one shape: the scope function checks the caller and answers any
// refusal itself, so an empty result needs no further action.
void repoSecretsAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (auto s = secretAPIRepo(srv, w, r, kRead)) secretListAPI(srv, w, r, *s);
}
void repoSecretCreateAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (auto s = secretAPIRepo(srv, w, r, kWrite)) secretWriteAPI(srv, w, r, *s, WriteMode::kCreate);
}
void repoSecretRevealAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (auto s = secretAPIRepo(srv, w, r, kRead)) secretRevealAPI(srv, w, r, *s);
}
void repoSecretUpdateAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (auto s = secretAPIRepo(srv, w, r, kWrite)) secretWriteAPI(srv, w, r, *s, WriteMode::kUpdate);
}
void repoSecretReplaceAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (auto s = secretAPIRepo(srv, w, r, kWrite)) secretWriteAPI(srv, w, r, *s, WriteMode::kReplace);
}
void repoSecretDeleteAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (auto s = secretAPIRepo(srv, w, r, kWrite)) secretDeleteAPI(srv, w, r, *s);
}
// The group routes run the same handlers as the repository routes; only the scope passed in
// differs.
void groupSecretsAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (auto s = secretAPIGroup(srv, w, r, kRead)) secretListAPI(srv, w, r, *s);
}
void groupSecretCreateAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (auto s = secretAPIGroup(srv, w, r, kWrite)) secretWriteAPI(srv, w, r, *s, WriteMode::kCreate);
}
void groupSecretRevealAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (auto s = secretAPIGroup(srv, w, r, kRead)) secretRevealAPI(srv, w, r, *s);
}
void groupSecretUpdateAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (auto s = secretAPIGroup(srv, w, r, kWrite)) secretWriteAPI(srv, w, r, *s, WriteMode::kUpdate);
}
void groupSecretReplaceAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (auto s = secretAPIGroup(srv, w, r, kWrite))
    secretWriteAPI(srv, w, r, *s, WriteMode::kReplace);
}
void groupSecretDeleteAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (auto s = secretAPIGroup(srv, w, r, kWrite)) secretDeleteAPI(srv, w, r, *s);
}

// Two checks in turn: apiRepo settles whether the caller may read the repository at all, and
// manageScope then whether they may manage its secrets. The read role alone does not open the
// list.
void apiProjectInheritedSecrets(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  if (auto may = manageScope(srv, r.Context(), store::ScopeKind::kRepo, g.Repo.ID, apiUser(r));
      !may) {
    return writeAPIErr(srv, w, r, may.error());
  }
  // The full list is built before the page is cut, because writePage also needs the total number
  // of entries.
  const std::vector<InheritedSecret> all = inheritedSecrets(srv, r.Context(), g.Repo);
  const Page p = pageQuery(r);
  ojson items = ojson::array();
  for (const InheritedSecret& i : pageOf(all, p)) {
    items.push_back(ojson{{"name", i.Name},
                          {"group", i.Group},
                          {"protected", i.Protected},
                          {"overridden", i.Overridden}});
  }
  writePage(w, items, all.size(), p);
}

}  // namespace wendrix::server
