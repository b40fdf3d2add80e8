// Changing and copying one webhook through the API and the copy form.
#include "server/webhooks/hook_api.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/repo/api_guard.h"
#include "server/repo/scope_guards.h"
#include "server/webhooks/op_copy_webhook.h"
#include "server/webhooks/op_patch_webhook.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

// The path's webhook id; 404 "err.notFound" for anything but a number greater than 0.
Result<std::int64_t> hookID(const http::Request& r) {
  auto id = idOf(r.PathValue("id"));
  if (!id) return Fail(notFound());
  return *id;
}

// Both the patch and the copy answer are built from this object. The headers and the body template
// are not part of it, and "url" is the template as stored, with its placeholders unexpanded.
json hookJSON(const store::Webhook& h) {
  return json{{"id", h.ID},
              {"name", h.Name},
              {"preset", h.Preset},
              {"url", h.URLTemplate},
              {"method", h.Method},
              {"events", h.Events},
              {"branch_filter", h.BranchFilter},
              {"active", h.Active}};
}

// The caller has already run the gateway's guard and passes the scope it resolved. Each failing
// step writes its own error and returns, so one answer goes out per request. opPatchWebhook checks
// the actor's rights on the scope again before it reads the webhook.
void apiPatchHook(Server& srv, http::ResponseWriter& w, http::Request& r, store::ScopeKind kind,
                  std::int64_t scope_id) {
  auto id = hookID(r);
  if (!id) return writeAPIErr(srv, w, r, id.error());
  auto body = readJSON(r);
  if (!body) return writeAPIErr(srv, w, r, errJSON());
  // An empty body patches nothing and saves the webhook again as it is.
  if (body->is_null()) *body = json::object();
  // A literal null has become an empty object above, so what is refused here is an array, a
  // string, a number or a boolean.
  if (!body->is_object()) return writeAPIErr(srv, w, r, errJSON());
  auto hook = opPatchWebhook(srv, r.Context(), kind, scope_id, *id, *body, apiUser(r));
  if (!hook) return writeAPIErr(srv, w, r, hook.error());
  writeJSON(w, 200, hookJSON(*hook));
}

// The copy API's body. A missing or unknown "target_type" (an empty body has none) is refused
// with the values the call takes.
Result<CopyTarget> copyTargetOf(const json& body) {
  CopyTarget t;
  // Built before the checks because two of them answer with it: an empty body here and an unknown
  // type at the end.
  const Error noType = opError(400, Error::Localised("err.copyTargetType"));
  if (body.is_null()) return Fail(noType);
  if (!body.is_object()) return Fail(errJSON());
  // Reads one optional text member. When there is no value the field keeps its empty default,
  // while an error from bodyString ends copyTargetOf through the TRY around each call.
  auto text = [&](const char* key, std::string& into) -> Status {
    auto v = TRY(bodyString(body, key));
    if (v) into = std::move(*v);
    return {};
  };
  TRY(text("target_type", t.Type));
  TRY(text("target", t.Target));
  TRY(text("name", t.Name));
  // A null list is no list: only a list that is there, even an empty one, replaces the
  // source's events.
  if (const json* it = bodyMember(body, "events")) {
    if (!it->is_array()) return Fail(errJSON());
    std::vector<std::string> events;
    for (const json& e : *it) {
      if (!e.is_string()) return Fail(errJSON());
      events.push_back(e.get<std::string>());
    }
    // Assigning sets the optional even for an empty vector. So "events": [] reaches opCopyWebhook
    // as a list and is refused there with "err.pickEvent", while a null or absent member leaves
    // the source's events in place.
    t.Events = std::move(events);
  }
  // The test runs on a trimmed, lower-case copy and t.Type keeps the caller's spelling, because
  // resolveTarget normalises it again: " Project " passes here and is read as "project" there. The
  // accepted words have to stay the same in both places. As this check comes last, a mistyped
  // member is reported before an unknown type.
  const std::string type = base::ToLower(base::TrimView(t.Type));
  if (type != "project" && type != "group" && type != "repo") return Fail(noType);
  return t;
}

// kind, scope_id and the path's id name the source. The guard in the route has covered that side
// alone; the target comes from the body, and opCopyWebhook resolves it and checks the actor's
// rights there.
void apiCopyHook(Server& srv, http::ResponseWriter& w, http::Request& r, store::ScopeKind kind,
                 std::int64_t scope_id) {
  auto id = hookID(r);
  if (!id) return writeAPIErr(srv, w, r, id.error());
  auto body = readJSON(r);
  if (!body) return writeAPIErr(srv, w, r, errJSON());
  auto target = copyTargetOf(*body);
  if (!target) return writeAPIErr(srv, w, r, target.error());
  auto done = opCopyWebhook(srv, r.Context(), kind, scope_id, *id, apiUser(r), *target);
  if (!done) return writeAPIErr(srv, w, r, done.error());
  json out = hookJSON(done->Hook);
  // The kind of the scope the copy landed in, which can differ from the route's: a project's
  // webhook may be copied into a group.
  out["scope"] = store::ScopeKindText(done->Hook.Scope);
  out["copied_secrets"] = done->Copied;
  // Missing secrets do not fail the call. The answer is still 201, so a client has to look at this
  // list to learn that the copy refers to names its new scope lacks.
  out["missing_secrets"] = done->Missing;
  writeJSON(w, 201, out);
}

// The form's counterpart of apiCopyHook: the same operation, but success and failure both end in a
// redirect to the webhook list. Any kind other than "group" is treated as a repository.
void webhookCopy(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view kind) {
  auto scope = adminScope(srv, w, r, kind);
  if (!scope || !csrfOK(w, r)) return;
  // Runs before the operation, so the three fields are handed over whether the copy succeeds or
  // fails.
  keepDraft(r, "webhook-copy", {"id", "target", "name"});
  const bool group = kind == "group";
  // Drops the query of the return address before a new one is added; otherwise "/a/b?tab=x" would
  // end up with two question marks. Without a "?" find gives npos and substr keeps the whole text.
  std::string back = scope->Back.substr(0, scope->Back.find('?'));
  back += group ? "?tab=settings#webhooks" : "?tab=webhooks";
  const std::string target = r.PostFormValue("target");
  const std::size_t colon = target.find(':');
  // The form sends type and path in one field, split at the first colon: "group:team/infra" gives
  // Type "group" and Target "team/infra". Without a colon the whole text becomes the type. The
  // npos test is needed because npos + 1 wraps to 0 and would make the whole text the target as
  // well.
  CopyTarget t;
  t.Type = target.substr(0, colon);
  t.Target = colon == std::string::npos ? "" : target.substr(colon + 1);
  t.Name = r.PostFormValue("name");
  // A missing or malformed id goes on as 0 and is left to the lookup in opCopyWebhook, so a
  // refusal comes back as a redirect like the others.
  const std::int64_t id = idOf(r.PostFormValue("id")).value_or(0);
  auto done =
      opCopyWebhook(srv, r.Context(), group ? store::ScopeKind::kGroup : store::ScopeKind::kRepo,
                    scope->ID, id, who(r).User, t);
  if (!done) {
    // Refusals such as 400 or 404 are shown to the user and not logged; a 500 is logged too,
    // provided the server has a log.
    if (statusOf(done.error()) == 500 && srv.Log)
      srv.Log->Error("request", {base::ErrAttr(done.error()), {"path", r.Path()}});
    return srv.redirect(w, r, back, "", trErr(r, done.error()));
  }
  std::string notice = tr(r, "flash.webhookCopied", t.Target);
  if (!done->Missing.empty()) {
    notice += " " + tr(r, "wh.copyMissing", base::Join(done->Missing, ", "));
  }
  srv.redirect(w, r, back, notice, "");
}

}  // namespace

// The scope id comes from the repository the guard resolved, never from the body, and the webhook
// is looked up by scope and id together.
void apiPatchProjectHook(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiRepo(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  apiPatchHook(srv, w, r, store::ScopeKind::kRepo, g.Repo.ID);
}

void apiPatchGroupHook(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiGroup(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  apiPatchHook(srv, w, r, store::ScopeKind::kGroup, g.Group.ID);
}

void apiCopyProjectHook(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiRepo(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  apiCopyHook(srv, w, r, store::ScopeKind::kRepo, g.Repo.ID);
}

void apiCopyGroupHook(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiGroup(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  apiCopyHook(srv, w, r, store::ScopeKind::kGroup, g.Group.ID);
}

void repoWebhookCopy(Server& srv, http::ResponseWriter& w, http::Request& r) {
  webhookCopy(srv, w, r, "repo");
}

void groupWebhookCopy(Server& srv, http::ResponseWriter& w, http::Request& r) {
  webhookCopy(srv, w, r, "group");
}

}  // namespace wendrix::server
