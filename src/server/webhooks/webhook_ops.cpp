// Validating and storing webhook definitions.
#include "server/webhooks/webhook_ops.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/strings.h"
#include "server/admin/admin_ops.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "store/store.h"
#include "store/webhooks.h"
#include "webhook/template.h"

namespace wendrix::server {

namespace {

// The keys of Fields with the member each stands for, in the order they are written.
struct FieldKey {
  const char* Key;
  // A pointer to member lets one table serve both directions: inputFields reads through it and
  // inputFromFields writes through it.
  std::string webhook::Input::*Member;
};
// An input without a row here is neither stored nor restored. The keys are part of stored rows:
// after a renaming, older rows would come back with that input unset, because a key that is not
// found is skipped.
constexpr FieldKey kFieldKeys[] = {
    {"url", &webhook::Input::URL},
    {"username", &webhook::Input::Username},
    {"avatar", &webhook::Input::Avatar},
    {"icon", &webhook::Input::Icon},
    {"alias", &webhook::Input::Alias},
    {"token", &webhook::Input::Token},
    {"chat", &webhook::Input::Chat},
    {"server", &webhook::Input::Server},
    {"topic", &webhook::Input::Topic},
    {"homeserver", &webhook::Input::Homeserver},
    {"room", &webhook::Input::Room},
    {"method", &webhook::Input::Method},
    {"content_type", &webhook::Input::ContentType},
    {"headers", &webhook::Input::Headers},
    {"body", &webhook::Input::Body},
};

// The checks and the row, without storing it.
Result<store::Webhook> buildRow(Server& srv, store::ScopeKind kind, std::int64_t scope_id,
                                std::int64_t hook_id, std::string_view name,
                                const HookDefinition& def) {
  // The order decides which message a definition with several faults gets: an unknown preset
  // without events answers "err.preset", not "err.pickEvent".
  if (!webhook::KnownPreset(def.Preset)) return Fail(Error::Localised("err.preset"));
  // The trimmed text is both checked and stored, so " main " is kept as "main".
  const std::string filter = base::Trim(def.BranchFilter);
  // Only whether the filter compiles counts here; "main" is any branch name.
  TRY(webhook::MatchBranch(filter, "main"));
  if (def.Events.empty()) return Fail(Error::Localised("err.pickEvent"));
  const webhook::PresetSettings settings{srv.Cfg.Webhooks.TelegramAPI, srv.Cfg.Webhooks.NtfyURL};
  // The definition is const, so preparing leaves the typed input as it was. The row takes its
  // templates, headers and method from the prepared result.
  webhook::Prepared prepared = TRY(webhook::Prepare(def.Preset, def.In, settings));
  store::Webhook row;
  row.ID = hook_id;
  row.Scope = kind;
  row.ScopeID = scope_id;
  row.Name = std::string(name);
  row.Preset = def.Preset;
  row.URLTemplate = std::move(prepared.URLTemplate);
  row.Headers = std::move(prepared.Headers);
  row.BodyTemplate = std::move(prepared.BodyTemplate);
  row.Events = def.Events;
  row.BranchFilter = filter;
  row.Method = std::move(prepared.Method);
  // Taken from the typed input, not from the prepared templates, so the edit form can show what
  // was entered.
  row.Fields = inputFields(def.In);
  return row;
}

}  // namespace

std::string inputFields(const webhook::Input& in) {
  // The ordered type keeps the keys in table order; the plain json type would sort them by name.
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  for (const FieldKey& f : kFieldKeys) obj[f.Key] = in.*f.Member;
  // Writes compact text. The replace handler puts U+FFFD in place of invalid UTF-8, where the
  // default handler would throw, so such bytes do not come back unchanged.
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<webhook::Input> inputFromFields(std::string_view fields) {
  if (base::Trim(fields).empty()) return std::nullopt;
  // With exceptions switched off, malformed text gives a discarded value, which the next line
  // turns into no result.
  auto obj = nlohmann::json::parse(fields, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
  webhook::Input in;
  for (const FieldKey& f : kFieldKeys) {
    auto it = obj.find(f.Key);
    // A missing key leaves the member at its default, and keys outside the table are ignored.
    if (it == obj.end()) continue;
    // One value of another type rejects the whole object: {"url":"x","room":5} gives nothing, not
    // an input with just the URL.
    if (!it->is_string()) return std::nullopt;
    in.*f.Member = it->get<std::string>();
  }
  return in;
}

Result<std::int64_t> saveWebhookRecord(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                       std::int64_t scope_id, std::int64_t hook_id,
                                       std::string_view name, const HookDefinition& def) {
  store::Webhook row = TRY(buildRow(srv, kind, scope_id, hook_id, name, def));
  // Creating returns the id the store assigns. The update below returns the id it was given, and
  // its error goes to the caller unchanged, so a missing webhook can still be told apart.
  if (hook_id <= 0) return store::CreateWebhook(*srv.Store, ctx, row);
  TRY(store::UpdateWebhook(*srv.Store, ctx, row));
  return hook_id;
}

Result<std::int64_t> opCreateWebhook(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                     std::int64_t scope_id, const store::User& actor,
                                     std::string_view name, const HookDefinition& def) {
  // Rights come first, so a caller without them gets no validation message and causes no write.
  TRY(manageScope(srv, ctx, kind, scope_id, actor));
  auto row = buildRow(srv, kind, scope_id, 0, base::Trim(name), def);
  if (!row) return Fail(opError(400, row.error()));
  // buildRow fills Fields for every caller, so the text is dropped here before the row is stored.
  // inputFromFields then finds nothing for this webhook.
  row->Fields.clear();
  auto id = store::CreateWebhook(*srv.Store, ctx, *row);
  if (!id) return Fail(opError(400, id.error()));
  return id;
}

Status opDeleteWebhook(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                       std::int64_t scope_id, std::int64_t hook_id, const store::User& actor) {
  TRY(manageScope(srv, ctx, kind, scope_id, actor));
  auto done = store::DeleteWebhook(*srv.Store, ctx, kind, scope_id, hook_id);
  // Just the not-found error is swallowed, which makes a repeated removal succeed like the first.
  if (!done && !done.error().Is(store::ErrNotFound)) return done;
  return {};
}

}  // namespace wendrix::server
