// The settings families of the JSON API.
#include "server/settings/scope_api.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/multipart.h"
#include "http/request.h"
#include "http/response.h"
#include "logo/gate.h"
#include "server/admin/admin_ops.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/repo/api_guard.h"
#include "server/repo/logos.h"
#include "server/repo/refops.h"
#include "server/settings/op_create_webhook.h"
#include "server/settings/op_delete_webhook.h"
#include "server/settings/webhook_body.h"
#include "store/approvals.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/secrets.h"
#include "store/store.h"
#include "store/webhooks.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

constexpr auto kGroup = store::ScopeKind::kGroup;
constexpr auto kRepo = store::ScopeKind::kRepo;

// The logo upload's whole body may hold the largest picture and the form around it; a larger
// one is refused before anything is parsed or written to disk.
constexpr std::int64_t kLogoBodyCap = kMaxLogoBytes + 64 * 1024;

// The reading road. The router serves HEAD through the GET rows, whose scope class only
// allows reading, so a HEAD must never take the changing road.
bool isGet(const http::Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

// The request's JSON object; an empty body is an empty object, anything else "err.json".
Result<json> bodyObject(http::Request& r) {
  auto body = TRY(readBody(r));
  return body.is_null() ? json::object() : std::move(body);
}

// When bodyMember finds nothing, the target keeps what the caller put there. A missing text is
// therefore no error here: it goes on as the empty string, and the operation or a later check has
// to deal with it.
Status bodyText(const json& body, std::string_view key, std::string& into) {
  const json* v = bodyMember(body, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(errJSON());
  into = v->get<std::string>();
  return {};
}

// The optional lets a caller tell a missing flag from false; apiSecrets relies on that to leave
// "expand" alone when the body does not name it.
Status bodyFlag(const json& body, std::string_view key, std::optional<bool>& into) {
  const json* v = bodyMember(body, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(errJSON());
  into = v->get<bool>();
  return {};
}

// A whole list answered as one page of it.
template <class T, class F>
void writeList(http::ResponseWriter& w, http::Request& r, const std::vector<T>& all, F toJSON) {
  // The store has already given the complete list, so the page is cut in memory, and the total
  // passed on is the size of the whole list, not of the page.
  const Page p = pageQuery(r);
  json items = json::array();
  for (const T& item : pageOf(all, p)) items.push_back(toJSON(item));
  writePage(w, items, all.size(), p);
}

// Members.

void apiMembers(Server& srv, http::ResponseWriter& w, http::Request& r, store::ScopeKind kind,
                std::int64_t id) {
  // The wrappers below have already asked for the role that fits the method, read-only to list and
  // maintainer to change. This function must not be reached without one of them, since the listing
  // checks no rights itself.
  if (isGet(r)) {
    auto list = store::ListMembers(*srv.Store, r.Context(), kind, id);
    if (!list) return writeAPIErr(srv, w, r, list.error());
    return writeList(w, r, *list, [](const store::Member& m) {
      return json{{"user_id", m.UserID},
                  {"username", m.Username},
                  {"role", m.Role.Value()},
                  {"pending", m.Pending}};
    });
  }
  auto body = bodyObject(r);
  std::string username, role;
  // A body that cannot be read becomes the same Status as a wrong member, so one test answers
  // both. The body is only dereferenced when it exists, and once a step fails the later ones are
  // skipped, so the first error is the one reported.
  Status read = body ? bodyText(*body, "username", username) : Status(Fail(body.error()));
  if (read) read = bodyText(*body, "role", role);
  if (!read) return writeAPIErr(srv, w, r, read.error());
  auto done = opSetMember(srv, r.Context(), kind, id, username, apiUser(r), role);
  if (!done) return writeAPIErr(srv, w, r, done.error());
  // The answer repeats the values of the request; the member is not read back from the store.
  writeJSON(w, 200, json{{"username", username}, {"role", role}});
}

void apiDeleteMember(Server& srv, http::ResponseWriter& w, http::Request& r, store::ScopeKind kind,
                     std::int64_t id) {
  auto done = opRemoveMember(srv, r.Context(), kind, id, r.PathValue("username"), apiUser(r));
  if (!done) return writeAPIErr(srv, w, r, done.error());
  writeJSON(w, 204, json());
}

// Secrets.

void apiSecrets(Server& srv, http::ResponseWriter& w, http::Request& r, store::ScopeKind kind,
                std::int64_t id) {
  const base::Context& ctx = r.Context();
  if (isGet(r)) {
    // apiProjectSecrets lets anyone with read access through on a GET, so this check is what keeps
    // the list of secret names to those who manage the scope. Removing it would open the list to
    // readers.
    if (auto may = manageScope(srv, ctx, kind, id, apiUser(r)); !may) {
      return writeAPIErr(srv, w, r, may.error());
    }
    auto list = store::ListSecrets(*srv.Store, ctx, kind, id);
    if (!list) return writeAPIErr(srv, w, r, list.error());
    // The list carries the name, the flags and the creation time only; a secret's value is not
    // part of the answer.
    return writeList(w, r, *list, [](const store::SecretMeta& s) {
      return json{{"name", s.Name},
                  {"protected", s.Protected},
                  {"expand", s.Expand},
                  {"created_at", rfcTime(s.CreatedAt)}};
    });
  }
  auto body = bodyObject(r);
  if (!body) return writeAPIErr(srv, w, r, body.error());
  std::string name, value;
  std::optional<bool> isProtected, expand;
  Status read = bodyText(*body, "name", name);
  if (read) read = bodyText(*body, "value", value);
  if (read) read = bodyFlag(*body, "protected", isProtected);
  if (read) read = bodyFlag(*body, "expand", expand);
  if (!read) return writeAPIErr(srv, w, r, read.error());
  // A missing "protected" goes on as false, whereas a missing "expand" leads to no call at all
  // below. The flag is set after the secret because it belongs to a secret that must exist by
  // then.
  auto done = opPutSecret(srv, ctx, kind, id, name, isProtected.value_or(false), apiUser(r), value);
  if (!done) return writeAPIErr(srv, w, r, done.error());
  // The value is stored; a flag that cannot be set leaves the answer as it is.
  if (expand) {
    (void)store::SetSecretExpand(*srv.Store, ctx, kind, id, base::TrimUnicodeSpace(name), *expand);
  }
  writeJSON(w, 200, json{{"name", name}});
}

void apiDeleteSecret(Server& srv, http::ResponseWriter& w, http::Request& r, store::ScopeKind kind,
                     std::int64_t id) {
  auto done = opDeleteSecret(srv, r.Context(), kind, id, r.PathValue("name"), apiUser(r));
  if (!done) return writeAPIErr(srv, w, r, done.error());
  writeJSON(w, 204, json());
}

// Webhooks.

json hookJSON(const store::Webhook& h) {
  // The "url" is the stored template, not a finished address. Headers, body template and Fields
  // are left out, so a caller cannot rebuild the whole webhook from this answer.
  return json{{"id", h.ID},
              {"name", h.Name},
              {"preset", h.Preset},
              {"url", h.URLTemplate},
              {"method", h.Method},
              {"events", h.Events},
              {"branch_filter", h.BranchFilter},
              {"active", h.Active}};
}

void apiHooks(Server& srv, http::ResponseWriter& w, http::Request& r, store::ScopeKind kind,
              std::int64_t id) {
  const base::Context& ctx = r.Context();
  if (isGet(r)) {
    auto list = store::ListWebhooks(*srv.Store, ctx, kind, id);
    if (!list) return writeAPIErr(srv, w, r, list.error());
    return writeList(w, r, *list, hookJSON);
  }
  auto doc = bodyObject(r);
  if (!doc) return writeAPIErr(srv, w, r, doc.error());
  // A new webhook is active unless the body's "active" says otherwise.
  auto body = webhookBody(*doc);
  if (!body) return writeAPIErr(srv, w, r, body.error());
  // The braces fill NewWebhook in member order: Actor, Name, Def. Reordering that struct means
  // changing this call too.
  auto made = opCreateWebhook(srv, ctx, kind, id, {apiUser(r), body->Name, body->Def});
  if (!made) return writeAPIErr(srv, w, r, made.error());
  // Read back so that the answer shows the row as stored, with the trimmed name and the URL and
  // method that Prepare gave, rather than the caller's own input.
  auto hook = store::WebhookByID(*srv.Store, ctx, kind, id, *made);
  // The webhook exists by now, so a failed read still answers 201 with the id alone. An error here
  // could lead a client to try again and create a second one.
  if (!hook) return writeJSON(w, 201, json{{"id", *made}});
  writeJSON(w, 201, hookJSON(*hook));
}

void apiDeleteHook(Server& srv, http::ResponseWriter& w, http::Request& r, store::ScopeKind kind,
                   std::int64_t id) {
  auto hook = idOf(r.PathValue("id"));
  // An id that idOf cannot read is answered as not found, while a readable id that the scope does
  // not have ends in 204, because opDeleteWebhook counts that as success.
  if (!hook) return writeAPIErr(srv, w, r, notFound());
  auto done = opDeleteWebhook(srv, r.Context(), kind, id, *hook, apiUser(r));
  if (!done) return writeAPIErr(srv, w, r, done.error());
  writeJSON(w, 204, json());
}

// Approval rules.

// The rules a save asks for. The count must be one the rules may hold: a count outside it is
// refused with the range, so the answer's count is the one stored. An absent count asks for the
// default.
Result<store::ApprovalPolicy> approvalBody(http::Request& r) {
  json body = TRY(bodyObject(r));
  store::ApprovalPolicy p;
  std::optional<bool> required, developers;
  TRY(bodyFlag(body, "maintainer_required", required));
  TRY(bodyFlag(body, "developers_approve", developers));
  // A count is a number: written as a whole number in any form (5, 5.0, 1e1) it is read, any
  // other number (a fraction, one too large to hold) is outside the rule's range.
  std::int64_t count = store::kMinApprovals;
  if (const json* v = bodyMember(body, "required_count")) {
    if (auto n = jsonInt64(*v)) {
      count = *n;
    } else if (v->is_number_float()) {
      const double d = v->get<double>();
      // The size is tested before the cast because converting a double that an int64 cannot hold
      // is undefined. So 10.0 becomes 10, while 2.5 (its truncation is 2) and 1e20 (above 1e15)
      // both become -1, which ApprovalCount then refuses with the range.
      count = std::trunc(d) == d && std::fabs(d) <= 1e15 ? static_cast<std::int64_t>(d) : -1;
    } else {
      // Text, a flag, a list or an object is a malformed body, not a count out of range, and so
      // gets the other error.
      return Fail(errJSON());
    }
  }
  auto checked = store::ApprovalCount(count);
  if (!checked) return Fail(opError(400, checked.error()));
  p.RequiredCount = *checked;
  p.MaintainerRequired = required.value_or(false);
  p.DevelopersApprove = developers.value_or(false);
  // Configured is not set here; savedJSON puts it into the answer once the save has succeeded.
  return p;
}

// An empty locked_by means that no lock is reported. Group answers and the answers to saves pass
// it empty; only the reading of a project's rules passes a real value.
json approvalJSON(const store::ApprovalPolicy& p, std::string_view locked_by) {
  return json{{"configured", p.Configured},
              {"maintainer_required", p.MaintainerRequired},
              {"required_count", p.RequiredCount},
              {"developers_approve", p.DevelopersApprove},
              {"locked_by", locked_by}};
}

// The answer to a save: the rules as stored, configured now.
json savedJSON(const store::ApprovalPolicy& saved) {
  json out = approvalJSON(saved, "");
  out["configured"] = true;
  return out;
}

// Logos.

void apiLogo(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view kind,
             std::int64_t id, std::string_view mime) {
  if (isGet(r)) return serveLogo(srv, w, r, kind, id, mime);
  // This refuses early on the length the client declares. A body sent without a declared length
  // gets past it and is held by the limit set next, so both are needed.
  if (r.ContentLength() > kLogoBodyCap) {
    return writeAPIErr(srv, w, r, opError(400, Error::Localised("err.logoBig")));
  }
  r.SetBodyLimit(kLogoBodyCap);
  http::MultipartLimits limits;
  limits.max_memory = kLogoFormMemory;
  limits.max_file_bytes = kLogoBodyCap;
  auto form = http::ReadMultipartForm(r, limits);
  if (!form) {
    // Either limit may be the one that trips, and both mean a picture that is too large to the
    // user; any other failure is reported as a bad form.
    const bool big =
        form.error().Is(http::ErrBodyTooLarge) || form.error().Is(http::ErrMultipartTooLarge);
    return writeAPIErr(srv, w, r,
                       opError(400, Error::Localised(big ? "err.logoBig" : "err.badForm")));
  }
  auto stored = storeLogo(srv, r.Context(), *form, kind, id);
  // Tested before the general failure, which would otherwise turn a busy picture check into a 400
  // that blames the upload.
  if (!stored && stored.error().Is(logo::ErrBusy)) return answerPictureBusy(srv, w, r);
  if (!stored) return writeAPIErr(srv, w, r, opError(400, stored.error()));
  writeJSON(w, 200, json{{"logo", true}});
}

// Protected patterns.

PatternKind patternKind(bool tag) { return tag ? PatternKind::kTag : PatternKind::kBranch; }

void apiPatterns(Server& srv, http::ResponseWriter& w, http::Request& r, bool tag) {
  const base::Context& ctx = r.Context();
  // The guard sits inside each branch because the role depends on the method: reading the patterns
  // takes read access, adding one takes a maintainer.
  if (isGet(r)) {
    auto g = apiRepo(srv, w, r, access::kReadonly);
    if (!g.OK) return;
    auto list = tag ? store::ProtectedTagPatterns(*srv.Store, ctx, g.Repo.ID)
                    : store::ProtectedPatterns(*srv.Store, ctx, g.Repo.ID);
    if (!list) return writeAPIErr(srv, w, r, list.error());
    // The patterns are answered as one plain array of strings, without the paging that writeList
    // gives members, secrets and webhooks.
    json out = json::array();
    for (const std::string& p : *list) out.push_back(p);
    return writeJSON(w, 200, out);
  }
  auto g = apiRepo(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  auto body = bodyObject(r);
  std::string pattern;
  Status read = body ? bodyText(*body, "pattern", pattern) : Status(Fail(body.error()));
  if (!read) return writeAPIErr(srv, w, r, read.error());
  auto done = opProtect(srv, ctx, pattern, patternKind(tag), apiUser(r), g.Repo);
  if (!done) return writeAPIErr(srv, w, r, done.error());
  writeJSON(w, 201, json{{"pattern", pattern}});
}

void apiUnprotect(Server& srv, http::ResponseWriter& w, http::Request& r, bool tag) {
  auto g = apiRepo(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  // Query and body carry patterns with a slash past an ingress that refuses "%2F" in paths.
  std::string pattern = pathWildcard(r, "pattern");
  // The sources are tried in the order path, query, body, and the first that is not empty wins. A
  // pattern in the path therefore overrides one in the query, and the body is read only when both
  // are empty.
  if (pattern.empty()) pattern = decodeBranch(r.Query().Get("pattern"));
  if (pattern.empty()) {
    auto body = bodyObject(r);
    std::string raw;
    Status read = body ? bodyText(*body, "pattern", raw) : Status(Fail(body.error()));
    if (!read) return writeAPIErr(srv, w, r, read.error());
    pattern = decodeBranch(raw);
  }
  // Reached with an empty pattern when the body has no "pattern" member either, since bodyText
  // lets that pass. Stopping here keeps an empty pattern from reaching opUnprotect.
  if (pattern.empty()) return writeAPIErr(srv, w, r, errBadPath);
  auto done = opUnprotect(srv, r.Context(), pattern, patternKind(tag), apiUser(r), g.Repo);
  if (!done) return writeAPIErr(srv, w, r, done.error());
  writeJSON(w, 204, json());
}

}  // namespace

// The pattern of the entry points below: the guard finds the scope named in the path and checks
// the role, and when it refuses they return without writing, as it has been given the writer to
// answer with. Only then does the shared function run, with the scope's kind and id.
void apiGroupMembers(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiGroup(srv, w, r, isGet(r) ? access::kReadonly : access::kMaintainer);
  if (!g.OK) return;
  apiMembers(srv, w, r, kGroup, g.Group.ID);
}

void apiProjectMembers(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiRepo(srv, w, r, isGet(r) ? access::kReadonly : access::kMaintainer);
  if (!g.OK) return;
  apiMembers(srv, w, r, kRepo, g.Repo.ID);
}

// Removal takes a maintainer whatever the method, so there is no isGet choice as in
// apiGroupMembers.
void apiDeleteGroupMember(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiGroup(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  apiDeleteMember(srv, w, r, kGroup, g.Group.ID);
}

void apiDeleteProjectMember(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiRepo(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  apiDeleteMember(srv, w, r, kRepo, g.Repo.ID);
}

void apiProjectSecrets(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiRepo(srv, w, r, isGet(r) ? access::kReadonly : access::kMaintainer);
  if (!g.OK) return;
  apiSecrets(srv, w, r, kRepo, g.Repo.ID);
}

void apiDeleteProjectSecret(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiRepo(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  apiDeleteSecret(srv, w, r, kRepo, g.Repo.ID);
}

// Listing takes a maintainer as well, and apiHooks makes no rights check of its own before it
// lists. Loosening the role for GET here would show the webhooks' URL templates to readers.
void apiGroupHooks(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiGroup(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  apiHooks(srv, w, r, kGroup, g.Group.ID);
}

void apiProjectHooks(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiRepo(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  apiHooks(srv, w, r, kRepo, g.Repo.ID);
}

// The group's id goes along with the webhook's id, so an id that belongs to another scope deletes
// nothing, even for a maintainer of this group.
void apiDeleteGroupHook(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiGroup(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  apiDeleteHook(srv, w, r, kGroup, g.Group.ID);
}

void apiDeleteProjectHook(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiRepo(srv, w, r, access::kMaintainer);
  if (!g.OK) return;
  apiDeleteHook(srv, w, r, kRepo, g.Repo.ID);
}

void apiGroupApproval(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiGroup(srv, w, r, isGet(r) ? access::kReadonly : access::kMaintainer);
  if (!g.OK) return;
  if (isGet(r)) {
    auto policy = store::GetApproval(*srv.Store, r.Context(), kGroup, g.Group.ID);
    if (!policy) return writeAPIErr(srv, w, r, policy.error());
    // A group's answer is the policy read for the group itself, so there is no lock to name.
    return writeJSON(w, 200, approvalJSON(*policy, ""));
  }
  auto policy = approvalBody(r);
  if (!policy) return writeAPIErr(srv, w, r, policy.error());
  auto done = opSaveGroupApproval(srv, r.Context(), *policy, apiUser(r), g.Group);
  if (!done) return writeAPIErr(srv, w, r, done.error());
  writeJSON(w, 200, savedJSON(*policy));
}

void apiProjectApproval(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiRepo(srv, w, r, isGet(r) ? access::kReadonly : access::kMaintainer);
  if (!g.OK) return;
  auto applied = store::EffectiveApproval(*srv.Store, r.Context(), g.Repo);
  if (!applied) return writeAPIErr(srv, w, r, applied.error());
  // A project's answer is the policy in effect for it, together with what locks it, which may
  // differ from what the project last saved.
  if (isGet(r)) return writeJSON(w, 200, approvalJSON(applied->Policy, applied->LockedBy));
  auto policy = approvalBody(r);
  if (!policy) return writeAPIErr(srv, w, r, policy.error());
  auto done = opSaveRepoApproval(srv, r.Context(), *policy, apiUser(r), g.Repo);
  if (!done) return writeAPIErr(srv, w, r, done.error());
  // Built from the policy just checked and saved, not from the one loaded above, which predates
  // the save.
  writeJSON(w, 200, savedJSON(*policy));
}

void apiGroupLogo(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiGroup(srv, w, r, isGet(r) ? access::kReadonly : access::kMaintainer);
  if (!g.OK) return;
  // The word and the id together name the picture, so the word must stay the same for reading and
  // storing. The MIME type comes from the group the guard has already loaded and is used only when
  // serving.
  apiLogo(srv, w, r, "group", g.Group.ID, g.Group.LogoMIME);
}

void apiProjectLogo(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto g = apiRepo(srv, w, r, isGet(r) ? access::kReadonly : access::kMaintainer);
  if (!g.OK) return;
  apiLogo(srv, w, r, "repo", g.Repo.ID, g.Repo.LogoMIME);
}

// No guard here: apiPatterns finds the repository and checks the role itself. The flag picks the
// pattern list, false for branches and true for tags.
void apiProtectBranches(Server& srv, http::ResponseWriter& w, http::Request& r) {
  apiPatterns(srv, w, r, false);
}

void apiProtectTags(Server& srv, http::ResponseWriter& w, http::Request& r) {
  apiPatterns(srv, w, r, true);
}

void apiUnprotectBranch(Server& srv, http::ResponseWriter& w, http::Request& r) {
  apiUnprotect(srv, w, r, false);
}

// The flag must match the one in apiProtectTags; with false, the removal would go to the branch
// patterns instead.
void apiUnprotectTag(Server& srv, http::ResponseWriter& w, http::Request& r) {
  apiUnprotect(srv, w, r, true);
}

}  // namespace wendrix::server
