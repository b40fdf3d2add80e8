// The partial update of a webhook.
#include "server/webhooks/op_patch_webhook.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "server/admin/admin_ops.h"
#include "server/core/api.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/settings/draft_from.h"
#include "server/settings/save_webhook_record.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

// The string members a patch may carry, in the order they are applied, and whether a blank
// value keeps the stored one (a name, a preset, a URL, a secret, a method or headers are
// never meant to be cleared by leaving them out of a form).
enum class Blank { kKeeps, kSets };
struct PatchKey {
  const char* key;
  Blank blank;
};
constexpr PatchKey kPatchKeys[] = {
    {"name", Blank::kKeeps},        {"preset", Blank::kKeeps},  {"branch_filter", Blank::kSets},
    {"url", Blank::kKeeps},         {"username", Blank::kSets}, {"avatar", Blank::kSets},
    {"icon", Blank::kSets},         {"alias", Blank::kSets},    {"token", Blank::kKeeps},
    {"chat", Blank::kSets},         {"server", Blank::kSets},   {"topic", Blank::kSets},
    {"homeserver", Blank::kSets},   {"room", Blank::kSets},     {"method", Blank::kKeeps},
    {"content_type", Blank::kSets}, {"headers", Blank::kKeeps}, {"body", Blank::kSets},
};

// The start values of a patch: the stored definition with its inputs as the form shows them.
struct Patched {
  std::string Name;
  WebhookDef Def;
};

std::string* target(Patched& p, std::string_view key) {
  webhook::Input& in = p.Def.In;
  if (key == "name") return &p.Name;
  if (key == "preset") return &p.Def.Preset;
  if (key == "branch_filter") return &p.Def.Filter;
  if (key == "url") return &in.URL;
  if (key == "username") return &in.Username;
  if (key == "avatar") return &in.Avatar;
  if (key == "icon") return &in.Icon;
  if (key == "alias") return &in.Alias;
  if (key == "token") return &in.Token;
  if (key == "chat") return &in.Chat;
  if (key == "server") return &in.Server;
  if (key == "topic") return &in.Topic;
  if (key == "homeserver") return &in.Homeserver;
  if (key == "room") return &in.Room;
  if (key == "method") return &in.Method;
  if (key == "content_type") return &in.ContentType;
  if (key == "headers") return &in.Headers;
  return &in.Body;
}

Status applyPatch(Patched& p, const json& body) {
  for (const PatchKey& k : kPatchKeys) {
    auto it = body.find(k.key);
    if (it == body.end()) continue;
    if (!it->is_string()) return Fail(errJSON());
    const std::string& value = it->get_ref<const std::string&>();
    if (k.blank == Blank::kKeeps && base::TrimView(value).empty()) continue;
    *target(p, k.key) = value;
  }
  if (auto it = body.find("events"); it != body.end()) {
    std::vector<std::string> events;
    if (!it->is_null()) {
      if (!it->is_array()) return Fail(errJSON());
      for (const json& e : *it) {
        if (!e.is_string()) return Fail(errJSON());
        events.push_back(e.get<std::string>());
      }
    }
    p.Def.Events = std::move(events);
  }
  // Checked with the rest, before anything is saved: a flag that is no boolean is as mistyped
  // as any other member.
  if (auto it = body.find("active"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(errJSON());
    p.Def.Active = it->get<bool>();
  }
  return {};
}

}  // namespace

webhook::Input inputOf(const store::Webhook& hook) {
  const HookDraft d = draftFrom(hook);
  webhook::Input in;
  in.URL = d.URL;
  in.Username = d.Username;
  in.Avatar = d.Avatar;
  in.Icon = d.Icon;
  in.Alias = d.Alias;
  in.Token = d.Token;
  in.Chat = d.Chat;
  in.Server = d.Server;
  in.Topic = d.Topic;
  in.Homeserver = d.Home;
  in.Room = d.Room;
  in.Method = d.Method;
  in.ContentType = d.CType;
  in.Headers = d.Headers;
  in.Body = d.Body;
  return in;
}

Result<store::Webhook> opPatchWebhook(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                      std::int64_t scope_id, std::int64_t id, const json& body,
                                      const store::User& actor) {
  TRY(manageScope(srv, ctx, kind, scope_id, actor));
  if (!body.is_object()) return Fail(errJSON());
  auto stored = store::WebhookByID(*srv.Store, ctx, kind, scope_id, id);
  if (!stored) return Fail(notFound(stored.error()));
  Patched p{stored->Name,
            {stored->Preset, stored->BranchFilter, stored->Events, inputOf(*stored), std::nullopt}};
  TRY(applyPatch(p, body));
  auto saved = saveWebhookRecord(srv, ctx, kind, scope_id, id, base::Trim(p.Name), p.Def);
  if (!saved) {
    if (saved.error().Is(store::ErrNotFound)) return Fail(notFound());
    return Fail(opError(400, saved.error()));
  }
  return store::WebhookByID(*srv.Store, ctx, kind, scope_id, id);
}

}  // namespace wendrix::server
