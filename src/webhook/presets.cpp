// Receiver presets.
#include "webhook/presets.h"

#include <algorithm>

#include "access/scopes.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "ssrf/ssrf.h"
#include "webhook/event.h"

namespace wendrix::webhook {

namespace {

// Turns a preset name and its form fields into the method, URL, headers and body that a hook
// stores. Prepare checks the name and hands the fields to one prepare function, which validates
// them through plainURL, secretRef or parseHeaderLines and passes the first failure up through
// TRY. The event summary enters JSON bodies as a placeholder that expands to a complete string
// literal at delivery, so the bodies put no quotes around it. Names, avatars and chat ids typed
// into the form are encoded at once by mustJSON.
constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kSummaryJSON = "{{event.summary_json}}";

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }
bool blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }
bool holdsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

std::string withoutTrailingSlashes(std::string_view s) {
  return std::string(base::TrimRightView(s, "/"));
}

// Leaves BodyTemplate empty, which stands for the event's JSON document; prepareMessage fills it
// afterwards for receivers with a format of their own.
Result<Prepared> prepareJSONURL(std::string_view url) {
  Prepared p;
  p.Method = "POST";
  p.URLTemplate = TRY(plainURL(url));
  p.Headers = {{"Content-Type", std::string(kJSON)}};
  return p;
}

Result<Prepared> prepareMessage(std::string_view url, std::string body) {
  Prepared p = TRY(prepareJSONURL(url));
  p.BodyTemplate = std::move(body);
  return p;
}

// A display field is left out only when it is empty; its value goes in as it was typed.
std::string discordBody(const std::string& username, const std::string& avatar) {
  // The result is JSON only after expansion: username "CI" without an avatar gives
  // {"content":{{event.summary_json}},"username":"CI"}.
  std::string b = "{\"content\":" + std::string(kSummaryJSON);
  if (!username.empty()) b += ",\"username\":" + mustJSON(username);
  if (!avatar.empty()) b += ",\"avatar_url\":" + mustJSON(avatar);
  return b + "}";
}

std::string mattermostBody(const std::string& username, const std::string& icon) {
  std::string b = "{\"text\":" + std::string(kSummaryJSON);
  if (!username.empty()) b += ",\"username\":" + mustJSON(username);
  if (!icon.empty()) b += ",\"icon_url\":" + mustJSON(icon);
  return b + "}";
}

std::string rocketBody(const std::string& alias) {
  std::string b = "{\"text\":" + std::string(kSummaryJSON);
  if (!alias.empty()) b += ",\"alias\":" + mustJSON(alias);
  return b + "}";
}

std::string textBody() { return "{\"text\":" + std::string(kSummaryJSON) + "}"; }

std::string teamsBody() {
  return "{\"@type\":\"MessageCard\",\"@context\":\"https://schema.org/extensions\",\"summary\":" +
         std::string(kSummaryJSON) + ",\"text\":" + std::string(kSummaryJSON) + "}";
}

Result<Prepared> prepareTelegram(const Input& in, const PresetSettings& settings) {
  std::string ref = TRY(secretRef(in.Token));
  std::string chat = trimmed(in.Chat);
  // trimmed has removed line breaks at the ends, so this refuses an empty chat and one with a
  // break inside.
  if (chat.empty() || holdsAny(chat, "\r\n")) return Fail(Error::Localised("err.whChat"));
  Prepared p;
  p.Method = "POST";
  // The token stays a placeholder inside the path; delivery puts the secret there.
  p.URLTemplate = withoutTrailingSlashes(settings.TelegramAPI) + "/bot" + ref + "/sendMessage";
  p.Headers = {{"Content-Type", std::string(kJSON)}};
  // The chat id goes out as a JSON string even when it is a number: -100 becomes "chat_id":"-100".
  p.BodyTemplate =
      "{\"chat_id\":" + mustJSON(chat) + ",\"text\":" + std::string(kSummaryJSON) + "}";
  return p;
}

// Every byte but the unreserved characters escaped, so a room id stays one path segment.
std::string escapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(c);
      continue;
    }
    // char may be signed; without the cast a byte from 0x80 up could be negative and index outside
    // kHex. As an example, ":" is 0x3A and becomes "%3A".
    auto u = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 0xF]);
  }
  return out;
}

Result<Prepared> prepareMatrix(const Input& in) {
  std::string server = TRY(plainURL(in.Homeserver));
  std::string room = trimmed(in.Room);
  // Blanks inside the room are refused here, although escapeSegment could encode them.
  if (room.empty() || holdsAny(room, " \r\n")) return Fail(Error::Localised("err.whRoom"));
  std::string ref = TRY(secretRef(in.Token));
  Prepared p;
  p.Method = "PUT";
  // Matrix reads the last segment as a transaction id and takes a repeated one for the same
  // request. It is built from event fields alone, so sending an event again repeats it. Empty
  // fields keep their hyphens: a push of commit ab12 without pipeline or tag ends in
  // "wendrix-push-ab12--". Escaping also turns a brace in the room into "%7B" or "%7D", so the
  // room cannot form a placeholder.
  p.URLTemplate = withoutTrailingSlashes(server) + "/_matrix/client/v3/rooms/" +
                  escapeSegment(room) +
                  "/send/m.room.message/"
                  "wendrix-{{event.type}}-{{event.commit}}-{{event.pipeline_id}}-{{event."
                  "release_tag}}";
  p.Headers = {{"Content-Type", std::string(kJSON)}, {"Authorization", "Bearer " + ref}};
  p.BodyTemplate = "{\"msgtype\":\"m.text\",\"body\":" + std::string(kSummaryJSON) + "}";
  return p;
}

Result<Prepared> prepareNtfy(const Input& in, const PresetSettings& settings) {
  std::string server = trimmed(in.Server);
  // The configured address passes through plainURL like a typed one, so a faulty setting also ends
  // in "err.whURL".
  if (server.empty()) server = settings.NtfyURL;
  server = TRY(plainURL(server));
  // The views point into the temporary that trimmed returns, which lives only until the end of
  // this statement; topic must therefore be a string of its own.
  std::string topic(base::TrimRightView(base::TrimLeftView(trimmed(in.Topic), "/"), "/"));
  // A "?" or "#" would end the URL's path and cut the topic short.
  if (topic.empty() || holdsAny(topic, " \r\n?#")) return Fail(Error::Localised("err.whTopic"));
  Prepared p;
  p.Headers = {{"Content-Type", "text/plain"}};
  // The token is optional here: a blank one means no Authorization header, but any other text must
  // be a valid secret name.
  if (!blank(in.Token)) p.Headers["Authorization"] = "Bearer " + TRY(secretRef(in.Token));
  p.Method = "POST";
  p.URLTemplate = withoutTrailingSlashes(server) + "/" + topic;
  // The body is plain text, so it uses the summary itself; the "_json" form would show its quotes
  // and escapes to the reader.
  p.BodyTemplate = "{{event.summary}}";
  return p;
}

Result<Prepared> prepareGotify(const Input& in) {
  // There is no configured fallback as for ntfy, and a missing server gets its own error before
  // plainURL could report "err.whURL".
  if (blank(in.Server)) return Fail(Error::Localised("err.whServer"));
  std::string server = TRY(plainURL(in.Server));
  std::string ref = TRY(secretRef(in.Token));
  Prepared p;
  p.Method = "POST";
  p.URLTemplate = withoutTrailingSlashes(server) + "/message";
  p.Headers = {{"Content-Type", std::string(kJSON)}, {"X-Gotify-Key", ref}};
  p.BodyTemplate =
      "{\"title\":{{event.project_json}},\"message\":" + std::string(kSummaryJSON) + "}";
  return p;
}

Result<Prepared> prepareGrok(const Input& in) {
  Prepared p = TRY(prepareJSONURL(in.URL));
  // RenderHeaders lets this stored header replace the default that PresetDefaults gives for grok,
  // so the secret may have any valid name.
  p.Headers["Authorization"] = "Bearer " + TRY(secretRef(in.Token));
  return p;
}

Result<Prepared> prepareCustom(const Input& in) {
  // " put " becomes "PUT"; a blank method means POST, and anything outside the four below is
  // refused.
  std::string method = base::ToUpper(trimmed(in.Method));
  if (method.empty()) method = "POST";
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH")
    return Fail(Error::Localised("err.whMethod"));
  std::string url = TRY(plainURL(in.URL));
  std::string type = trimmed(in.ContentType);
  if (type.empty()) type = kJSON;
  if (holdsAny(type, "\r\n")) return Fail(Error::Localised("err.header"));
  Prepared p;
  p.Method = method;
  p.URLTemplate = url;
  p.Headers = {{"Content-Type", type}};
  // Must follow the assignment of Headers, which would discard these lines. A line spelled exactly
  // "Content-Type" replaces the value set above.
  for (auto& [name, value] : TRY(parseHeaderLines(in.Headers))) p.Headers[name] = value;
  // Stored as typed; a body of blanks only makes RenderBody send the event's JSON document.
  p.BodyTemplate = in.Body;
  return p;
}

}  // namespace

const std::vector<std::string>& PresetIDs() {
  static const std::vector<std::string> kPresets = {
      "custom",   "generic", "discord",    "slack", "teams",  "mattermost", "rocketchat",
      "telegram", "matrix",  "googlechat", "ntfy",  "gotify", "grok"};
  return kPresets;
}

// The comparison is exact: letter case counts and blanks are not trimmed.
bool KnownPreset(std::string_view name) {
  const auto& all = PresetIDs();
  return std::find(all.begin(), all.end(), name) != all.end();
}

std::string mustJSON(std::string_view text) { return JSONString(text); }

Result<std::string> plainURL(std::string_view text) {
  std::string url = trimmed(text);
  auto bad = [] { return Fail(Error::Localised("err.whURL")); };
  if (url.empty()) return bad();
  auto u = ssrf::ParseURL(url);
  if (!u || u->Hostname().empty() || u->HasUser) return bad();
  if (u->Scheme != "http" && u->Scheme != "https") return bad();
  // The parsed form serves only the checks; the caller gets the typed text, trimmed but not
  // normalised.
  return url;
}

// Checks only the form of the name: " GROK_TOKEN " gives "{{secret.GROK_TOKEN}}". Whether such a
// secret exists shows when lookup expands the template.
Result<std::string> secretRef(std::string_view name) {
  std::string n = trimmed(name);
  TRY(access::ValidSecretName(n));
  return "{{secret." + n + "}}";
}

Result<std::map<std::string, std::string>> parseHeaderLines(std::string_view text) {
  std::map<std::string, std::string> out;
  auto bad = [] { return Fail(Error::Localised("err.header")); };
  for (const std::string& raw : base::Split(text, "\n")) {
    // Trimming also takes the carriage return off a line that ended in CR LF, so only one inside
    // the line fails below.
    std::string_view line = base::TrimUnicodeSpace(raw);
    if (line.empty()) continue;
    if (holdsAny(line, "\r")) return bad();
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad();
    std::string name = trimmed(line.substr(0, colon));
    std::string value = trimmed(line.substr(colon + 1));
    // An empty value is accepted, an empty name is not.
    if (name.empty() || holdsAny(name, " \r\n") || holdsAny(value, "\r\n")) return bad();
    // When a name is repeated in the same spelling, the last line wins.
    out[name] = value;
  }
  return out;
}

Result<Prepared> Prepare(std::string_view preset, const Input& in, const PresetSettings& settings) {
  // This check lets the final return stand for grok alone. A name added to PresetIDs without a
  // branch here would be prepared as grok.
  if (!KnownPreset(preset)) return Fail(Error::Localised("err.preset"));
  if (preset == "custom") return prepareCustom(in);
  if (preset == "generic") return prepareJSONURL(in.URL);
  if (preset == "slack" || preset == "googlechat") return prepareMessage(in.URL, textBody());
  if (preset == "teams") return prepareMessage(in.URL, teamsBody());
  if (preset == "discord") return prepareMessage(in.URL, discordBody(in.Username, in.Avatar));
  if (preset == "mattermost") return prepareMessage(in.URL, mattermostBody(in.Username, in.Icon));
  if (preset == "rocketchat") return prepareMessage(in.URL, rocketBody(in.Alias));
  if (preset == "telegram") return prepareTelegram(in, settings);
  if (preset == "matrix") return prepareMatrix(in);
  if (preset == "ntfy") return prepareNtfy(in, settings);
  if (preset == "gotify") return prepareGotify(in);
  return prepareGrok(in);
}

}  // namespace wendrix::webhook
