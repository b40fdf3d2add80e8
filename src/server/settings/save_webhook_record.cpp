// Validating and storing a webhook definition.
#include "server/settings/save_webhook_record.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/strings.h"
#include "server/core/server.h"
#include "store/webhooks.h"
#include "webhook/template.h"

namespace wendrix::server {

namespace {

using ojson = nlohmann::ordered_json;

// The fifteen keys of a preset's input with the member that holds each.
struct InputKey {
  const char* key;
  std::string webhook::Input::*field;
};
// Both writing and reading walk this table, so a key added here is stored and read back at once.
// Renaming a key would make rows stored earlier lose that value, since a key not found is skipped.
constexpr InputKey kInputKeys[] = {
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

}  // namespace

std::string inputFieldsJSON(const webhook::Input& in) {
  ojson out = ojson::object();
  for (const InputKey& k : kInputKeys) out[k.key] = in.*k.field;
  // By default dump throws on text that is not valid UTF-8; the replace handler writes the
  // replacement character instead, so odd input cannot end the save with an exception.
  return out.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::optional<webhook::Input> inputFromFields(std::string_view fields) {
  if (base::TrimView(fields).empty()) return std::nullopt;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so ends in the next check.
  auto doc = ojson::parse(fields, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  webhook::Input in;
  for (const InputKey& k : kInputKeys) {
    auto it = doc.find(k.key);
    // A missing or null key leaves its member as it was built, so an object with fewer keys is
    // still read.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    in.*k.field = it->get<std::string>();
  }
  return in;
}

Result<store::Webhook> checkedWebhook(Server& srv, store::ScopeKind kind, std::int64_t scope_id,
                                      std::int64_t id, std::string_view name,
                                      const WebhookDef& def) {
  if (!webhook::KnownPreset(def.Preset)) return Fail(Error::Localised("err.preset"));
  const std::string filter = base::Trim(def.Filter);
  // Only whether the filter compiles counts here; which branches it takes is the delivery's.
  TRY(webhook::MatchBranch(filter, "main"));
  if (def.Events.empty()) return Fail(Error::Localised("err.pickEvent"));
  const webhook::PresetSettings settings{srv.Cfg.Webhooks.TelegramAPI, srv.Cfg.Webhooks.NtfyURL};
  // Prepare turns the input into the templates stored below, while Fields keeps the input itself,
  // so the form can later show what was typed.
  webhook::Prepared p = TRY(webhook::Prepare(def.Preset, def.In, settings));

  store::Webhook hook;
  hook.ID = id;
  hook.Scope = kind;
  hook.ScopeID = scope_id;
  hook.Name = std::string(name);
  hook.Preset = def.Preset;
  hook.URLTemplate = std::move(p.URLTemplate);
  hook.Headers = std::move(p.Headers);
  hook.BodyTemplate = std::move(p.BodyTemplate);
  hook.Events = def.Events;
  hook.BranchFilter = filter;
  hook.Method = std::move(p.Method);
  hook.Fields = inputFieldsJSON(def.In);
  // A missing flag becomes true here, which is right for a new row only. That is why
  // saveWebhookRecord also hands def.Active itself to UpdateWebhook, where none must mean
  // unchanged.
  hook.Active = def.Active.value_or(true);
  return hook;
}

Result<std::int64_t> saveWebhookRecord(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                       std::int64_t scope_id, std::int64_t id,
                                       std::string_view name, const WebhookDef& def) {
  store::Webhook hook = TRY(checkedWebhook(srv, kind, scope_id, id, name, def));
  // A new row takes its flag from hook.Active, as checkedWebhook settled it.
  if (id <= 0) return store::CreateWebhookWithSecrets(*srv.Store, ctx, hook, {});
  TRY(store::UpdateWebhook(*srv.Store, ctx, hook, def.Active));
  return id;
}

}  // namespace wendrix::server
