/*
 * Sets up HTTP clients, parses answers and takes hosts and URLs apart for the sign-in code. A JSON
 * answer goes through ParseJSON, then RequireObject, then one reader call per field. The readers
 * treat a non-object as if the field were missing, so RequireObject has to come first. Nothing
 * here keeps state between calls.
 */
#include "auth/internal.h"

#include <boost/url/parse.hpp>

#include "base/netip.h"
#include "base/strings.h"
#include "http/headers.h"

namespace wendrix::auth::detail {

http::ClientOptions ClientOptions(std::int64_t max_body) {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(15);
  o.connect_timeout = std::chrono::seconds(15);
  // FetchPhoto sets this to kNone, because it checks each redirect target itself.
  o.redirects = http::RedirectPolicy::kFollow;
  o.max_body = max_body;
  o.cut_body = true;
  o.user_agent = "";
  return o;
}

std::string StatusLine(int code) {
  std::string text(http::StatusText(code));
  return text.empty() ? std::to_string(code) : std::to_string(code) + " " + text;
}

Result<nlohmann::json> ParseJSON(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // parse_error derives from exception, so it must be caught first or the position would be
    // lost.
    return Fail(Errorf("invalid JSON at byte %d", static_cast<std::int64_t>(e.byte)));
  } catch (const nlohmann::json::exception&) {
    return Fail(Error("invalid JSON"));
  }
}

namespace {

// The pointer leads into obj and is valid only while obj lives and is unchanged.
const nlohmann::json* field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error typeError(const char* key, const char* want) {
  return Errorf("json: field %q is not %s", key, want);
}

}  // namespace

Status ReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  const auto* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(typeError(key, "a string"));
  out = v->get<std::string>();
  return {};
}

Status ReadInt(const nlohmann::json& obj, const char* key, std::int64_t& out) {
  const auto* v = field(obj, key);
  if (!v) return {};
  if (v->is_number_integer()) {
    // A larger unsigned value would turn negative in the cast: 9223372036854775807 passes,
    // 9223372036854775808 is refused. A number written as 3.0 is a float and fails as not an
    // integer.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX) {
      return Fail(typeError(key, "a 64-bit integer"));
    }
    out = v->get<std::int64_t>();
    return {};
  }
  return Fail(typeError(key, "an integer"));
}

Status ReadBool(const nlohmann::json& obj, const char* key, bool& out) {
  const auto* v = field(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(typeError(key, "a boolean"));
  out = v->get<bool>();
  return {};
}

Status RequireObject(const nlohmann::json& v) {
  if (v.is_object() || v.is_null()) return {};
  return Fail(Error("json: answer is not an object"));
}

bool LoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The name is tested before the IP parse, which does not take it. Any other text that is not an
  // IP literal gives false.
  if (base::EqualFold(host, "localhost")) return true;
  auto ip = base::ParseIP(host);
  return ip && ip->IsLoopback();
}

Result<URLParts> SplitURL(std::string_view url) {
  // This grammar has no fragment, so a URL with "#" in it is refused.
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || !u->has_authority()) return Fail(Error("no absolute URL"));
  URLParts p;
  // Scheme and host are lower-cased so that callers can compare them with ==.
  p.scheme = base::ToLower(std::string_view(u->scheme().data(), u->scheme().size()));
  auto host = u->encoded_host_address();
  p.host = base::ToLower(std::string_view(host.data(), host.size()));
  if (u->has_port()) p.port = std::string(u->port());
  if (p.host.empty()) return Fail(Error("no host"));
  return p;
}

}  // namespace wendrix::auth::detail
