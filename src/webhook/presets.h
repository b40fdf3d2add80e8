// Receiver presets: a preset name and its form fields become the method, URL template, header
// templates and body template that a hook stores. Tokens never enter a hook: a field names a
// CI secret and the templates refer to it as "{{secret.NAME}}". Nothing is sent here; private
// addresses are judged at delivery. Uses base, access and ssrf (URL syntax).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendrix::webhook {

// The preset fields as the forms and the API send them (keys in the comments).
struct Input {
  std::string URL;          // "url"
  std::string Username;     // "username"
  std::string Avatar;       // "avatar"
  std::string Icon;         // "icon"
  std::string Alias;        // "alias"
  std::string Token;        // "token": the name of a CI secret, never the token.
  std::string Chat;         // "chat"
  std::string Server;       // "server"
  std::string Topic;        // "topic"
  std::string Homeserver;   // "homeserver"
  std::string Room;         // "room"
  std::string Method;       // "method"
  std::string ContentType;  // "content_type"
  std::string Headers;      // "headers": "Name: value" lines.
  std::string Body;         // "body"
};

// The two receiver addresses that are settings (config: webhooks.telegram_api and
// webhooks.ntfy_url), without trailing "/".
struct PresetSettings {
  std::string TelegramAPI;  // The bot API endpoint.
  std::string NtfyURL;      // The public ntfy service, for an ntfy hook without server.
};

// What a hook stores.
struct Prepared {
  std::string Method;
  std::string URLTemplate;
  std::map<std::string, std::string> Headers;
  std::string BodyTemplate;  // Empty: the event's JSON document.
};

Result<Prepared> Prepare(std::string_view preset, const Input& in, const PresetSettings& settings);

// The thirteen preset names in their order.
const std::vector<std::string>& PresetIDs();
bool KnownPreset(std::string_view name);

// "Name: value" lines into a map; blank lines are skipped, any other fault is "err.header".
Result<std::map<std::string, std::string>> parseHeaderLines(std::string_view text);
// The trimmed URL when it is an http or https URL with a host and no user information, else
// "err.whURL".
Result<std::string> plainURL(std::string_view text);
// "{{secret.NAME}}" for a valid secret name.
Result<std::string> secretRef(std::string_view name);
// The text as one JSON string literal, quotes included.
std::string mustJSON(std::string_view text);

}  // namespace wendrix::webhook
