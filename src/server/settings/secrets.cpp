// The secret panel's fields and its form routes.
#include "server/settings/secrets.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "access/roles.h"
#include "base/utf8.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/api.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/repo/scope_guards.h"
#include "server/settings/secrets_api.h"
#include "store/secrets.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

using ojson = nlohmann::ordered_json;

// The scope a secret form acts on, once the guard and the maintainer check passed.
struct SecretScope {
  // Kind and ID belong together: the store calls take the pair, and ID alone does not say whether
  // it means a group or a repository.
  store::ScopeKind Kind = store::ScopeKind::kRepo;
  std::int64_t ID = 0;
  std::string Back;  // The secrets of the scope's settings page.
};

// The refusal for someone the guard let in but whose role ranks below maintainer.
void onlyMaintainer(http::ResponseWriter& w, http::Request& r) {
  http::WriteError(w, tr(r, "err.onlyAdmin"), 403);
}

// The guard of the scope (its refusals answered by it), then the maintainer check.
std::optional<SecretScope> secretScope(Server& srv, http::ResponseWriter& w, http::Request& r,
                                       store::ScopeKind kind) {
  // Roles are compared by rank, so a role ranking above maintainer passes as well.
  const int maintainer = access::Role(access::kMaintainer).Rank();
  if (kind == store::ScopeKind::kGroup) {
    // The guard is asked only for read access, which leaves the role test to this function: a
    // member of lower rank gets the 403 of onlyMaintainer, not a refusal by the guard.
    auto g = guardGroup(srv, w, r, access::kReadonly);
    if (!g) return std::nullopt;
    if (g->Role.Rank() < maintainer) {
      onlyMaintainer(w, r);
      return std::nullopt;
    }
    // A group's secrets are a section of its settings tab, reached by the fragment; a repository's
    // have a tab of their own.
    return SecretScope{kind, g->Group.ID, "/groups/" + g->Group.Path + "?tab=settings#secrets"};
  }
  auto a = repoGuard(srv, w, r, access::kReadonly);
  if (!a) return std::nullopt;
  if (a->Role.Rank() < maintainer) {
    onlyMaintainer(w, r);
    return std::nullopt;
  }
  return SecretScope{kind, a->Repo.ID, "/" + a->Repo.FullPath() + "/-/settings?tab=secrets"};
}

// The text of a failed save or removal for the one-shot error; a failure that is neither the
// store's refusal nor "not found" is logged as well.
std::string failureText(Server& srv, http::Request& r, const Error& err) {
  // The log pointer may be null, so it is tested before use; the text is returned either way.
  if (!err.AsLocalised() && !err.Is(store::ErrNotFound) && srv.Log) {
    srv.Log->Error("request", {base::ErrAttr(err), {"path", r.Path()}});
  }
  return trErr(r, err);
}

// Creates, updates or replaces a secret depending on the form's mode. Any mode other than "update"
// or "replace", a missing one included, means create. The save comes first and the expand flag
// second, as a separate store call.
void secretPost(Server& srv, http::ResponseWriter& w, http::Request& r, store::ScopeKind kind) {
  auto scope = secretScope(srv, w, r, kind);
  if (!scope || !csrfOK(w, r)) return;
  // Trimmed so that "TOKEN " and "TOKEN" mean the same secret. The value is passed on exactly as
  // typed, since blanks may be part of it.
  const std::string name(base::TrimUnicodeSpace(r.FormValue("name")));
  const std::string value = r.FormValue("value");
  const bool isProtected = r.FormValue("protected") == "1";
  const std::string mode = r.FormValue("mode");
  // The value is never kept: it is typed again.
  if (mode == "update" || mode == "replace") {
    // The name is part of the draft's key, for example "secret-edit:TOKEN", so that one secret's
    // draft does not turn up in the edit form of another.
    keepDraft(r, "secret-edit:" + name, {"protected", "expand"});
  } else {
    // Only this form has the "invisible" box, because the kind is chosen at creation; the update
    // and replace calls below take no kind.
    keepDraft(r, "secret", {"name", "protected", "invisible", "expand"});
  }
  Status saved;
  std::string_view notice = "flash.secretSaved";
  if (mode == "update") {
    saved = store::UpdateSecret(*srv.Store, r.Context(), kind, scope->ID, name, value, isProtected);
  } else if (mode == "replace") {
    saved =
        store::ReplaceSecret(*srv.Store, r.Context(), kind, scope->ID, name, value, isProtected);
    notice = "flash.secretReplaced";
  } else {
    const auto secretKind = r.FormValue("invisible") == "1" ? store::SecretKind::kWriteOnly
                                                            : store::SecretKind::kVisible;
    saved = store::CreateSecret(*srv.Store, r.Context(), kind, scope->ID, name, value, isProtected,
                                secretKind);
  }
  // Leaves before the expand flag is touched, so a refused save does not alter the flag of an
  // existing secret.
  if (!saved) return srv.redirect(w, r, scope->Back, "", failureText(srv, r, saved.error()));
  // Every save sets the flag, so an unticked box turns expansion off. The value is saved
  // whatever happens here.
  (void)store::SetSecretExpand(*srv.Store, r.Context(), kind, scope->ID, name,
                               r.FormValue("expand") == "1");
  srv.redirect(w, r, scope->Back, tr(r, notice), "");
}

// Errors are marked ClearValue::kYes too, so that no JSON answer of the reveal route is stored by
// a cache.
void writeSecretJSONErr(http::ResponseWriter& w, http::Request& r, const Error& err) {
  writeSecretJSON(w, secretStatus(err), ojson{{"error", trErr(r, err)}}, ClearValue::kYes);
}

// Answers with JSON where the other secret forms redirect, so the clear value travels only in this
// response body and not through a one-shot notice. The guard, the maintainer check and the form
// token apply as for a save.
void secretReveal(Server& srv, http::ResponseWriter& w, http::Request& r, store::ScopeKind kind) {
  auto scope = secretScope(srv, w, r, kind);
  if (!scope || !csrfOK(w, r)) return;
  const std::string name(base::TrimUnicodeSpace(r.FormValue("name")));
  auto value = store::RevealSecret(*srv.Store, r.Context(), kind, scope->ID, name);
  if (!value) {
    // secretStatus also gives 400 for an error it cannot classify. The AsLocalised test picks out
    // those for the log and leaves out ordinary refusals, which carry a text for the user.
    if (secretStatus(value.error()) == 400 && !value.error().AsLocalised() && srv.Log)
      srv.Log->Error("request", {base::ErrAttr(value.error()), {"path", r.Path()}});
    return writeSecretJSONErr(w, r, value.error());
  }
  writeSecretJSON(w, 200, ojson{{"value", *value}}, ClearValue::kYes);
}

void secretDelete(Server& srv, http::ResponseWriter& w, http::Request& r, store::ScopeKind kind) {
  auto scope = secretScope(srv, w, r, kind);
  if (!scope || !csrfOK(w, r)) return;
  // The name as sent: a name with blanks around it can still be removed.
  auto done = store::DeleteSecret(*srv.Store, r.Context(), kind, scope->ID, r.FormValue("name"));
  // A name the scope does not have is gone already; a failing store is said so.
  if (!done && !done.error().Is(store::ErrNotFound)) {
    return srv.redirect(w, r, scope->Back, "", failureText(srv, r, done.error()));
  }
  // Also reached when the name was not found, so sending the same removal twice ends with the same
  // notice.
  srv.redirect(w, r, scope->Back, tr(r, "flash.secretRemoved"), "");
}

// Carries no value, only what describes the secret. The store's write-only kind is called
// Invisible here, matching the form's field.
tmpl::Value secretValue(const store::SecretMeta& s) {
  return tmpl::Map{{"Name", s.Name},
                   {"Protected", s.Protected},
                   {"Invisible", s.WriteOnly()},
                   {"Expand", s.Expand},
                   {"CreatedAt", s.CreatedAt}};
}

tmpl::Value inheritedValue(const InheritedSecret& s) {
  return tmpl::Map{{"Name", s.Name},
                   {"Group", s.Group},
                   {"GroupName", s.GroupName},
                   {"Protected", s.Protected},
                   {"Overridden", s.Overridden}};
}

}  // namespace

// Maps a store error to an HTTP status, and the order matters: a database failure is caught first
// so that it cannot pass for a 404 or 400. Refusals are told apart by their message key, not their
// text, so the status does not depend on the request's language. For example, "err.secretHidden"
// gives 403, "err.secretExists" 409, and any other key 400.
int secretStatus(const Error& err) {
  if (dbFailed(err)) return 500;  // The server's failure, never the caller's.
  if (err.Is(store::ErrNotFound)) return 404;
  const Error::LocalisedPart* key = err.AsLocalised();
  if (!key) return 400;
  if (key->key == "err.secretExists" || key->key == "err.secretVisible") return 409;
  if (key->key == "err.secretHidden") return 403;
  return 400;
}

void writeSecretJSON(http::ResponseWriter& w, int status, const ojson& body, ClearValue clear) {
  w.Header().Set("Content-Type", "application/json");
  // no-store tells browsers and proxies not to keep a copy. It has to be set before WriteHeader,
  // as headers precede the body in an HTTP response.
  if (clear == ClearValue::kYes) w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(jsonText(body) + "\n");  // A client that went away learns nothing more.
}

// Sets both "Secrets" and "Inherited" in every case, so the template can rely on them. A list that
// cannot be read shows as empty, without an error.
void secretPanel(Server& srv, const base::Context& ctx, View& v, store::ScopeKind kind,
                 std::int64_t id, const store::Repo* repo) {
  tmpl::List secrets;
  if (auto list = store::ListSecrets(*srv.Store, ctx, kind, id)) {
    for (const store::SecretMeta& s : *list) secrets.push_back(secretValue(s));
  }
  v.Set("Secrets", std::move(secrets));
  tmpl::List inherited;
  // A null repo, as for a group's panel, leaves the inherited list empty.
  if (repo) {
    for (const InheritedSecret& s : inheritedSecrets(srv, ctx, *repo))
      inherited.push_back(inheritedValue(s));
  }
  v.Set("Inherited", std::move(inherited));
}

void repoSecret(Server& srv, http::ResponseWriter& w, http::Request& r) {
  secretPost(srv, w, r, store::ScopeKind::kRepo);
}
void repoSecretReveal(Server& srv, http::ResponseWriter& w, http::Request& r) {
  secretReveal(srv, w, r, store::ScopeKind::kRepo);
}
void repoSecretDelete(Server& srv, http::ResponseWriter& w, http::Request& r) {
  secretDelete(srv, w, r, store::ScopeKind::kRepo);
}
void groupSecret(Server& srv, http::ResponseWriter& w, http::Request& r) {
  secretPost(srv, w, r, store::ScopeKind::kGroup);
}
void groupSecretReveal(Server& srv, http::ResponseWriter& w, http::Request& r) {
  secretReveal(srv, w, r, store::ScopeKind::kGroup);
}
void groupSecretDelete(Server& srv, http::ResponseWriter& w, http::Request& r) {
  secretDelete(srv, w, r, store::ScopeKind::kGroup);
}

}  // namespace wendrix::server
