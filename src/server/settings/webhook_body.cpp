// Reading a webhook definition from JSON.
#include "server/settings/webhook_body.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/strings.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

// An absent member leaves the target at its default, an empty string. Any type but a string fails,
// so a number is never turned into text.
Status hookText(const json& body, std::string_view key, std::string& into) {
  const json* v = bodyMember(body, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(errJSON());
  into = v->get<std::string>();
  return {};
}

}  // namespace

Result<WebhookBody> webhookBody(const json& body) {
  // Checked first, because the member lookups below expect an object.
  if (!body.is_object()) return Fail(errJSON());
  WebhookBody out;
  WebhookDef& d = out.Def;
  // Both references point into out, so filling them fills the returned value.
  webhook::Input& in = d.In;
  TRY(hookText(body, "name", out.Name));
  TRY(hookText(body, "preset", d.Preset));
  TRY(hookText(body, "branch_filter", d.Filter));
  // Without "events" the list stays empty. Order and duplicates are kept as sent, and one bad
  // element refuses the whole body: ["push", 3] fails at the 3.
  if (const json* events = bodyMember(body, "events")) {
    if (!events->is_array()) return Fail(errJSON());
    for (const json& e : *events) {
      if (!e.is_string()) return Fail(errJSON());
      d.Events.push_back(e.get<std::string>());
    }
  }
  TRY(hookText(body, "url", in.URL));
  TRY(hookText(body, "username", in.Username));
  TRY(hookText(body, "avatar", in.Avatar));
  TRY(hookText(body, "icon", in.Icon));
  TRY(hookText(body, "alias", in.Alias));
  TRY(hookText(body, "token", in.Token));
  TRY(hookText(body, "chat", in.Chat));
  TRY(hookText(body, "server", in.Server));
  TRY(hookText(body, "topic", in.Topic));
  TRY(hookText(body, "homeserver", in.Homeserver));
  TRY(hookText(body, "room", in.Room));
  TRY(hookText(body, "method", in.Method));
  TRY(hookText(body, "content_type", in.ContentType));
  TRY(hookText(body, "headers", in.Headers));
  TRY(hookText(body, "body", in.Body));
  // Not reduced to false when absent, since the save path treats a missing flag differently from
  // an explicit false.
  d.Active = TRY(bodyBool(body, "active"));
  return out;
}

}  // namespace wendrix::server
