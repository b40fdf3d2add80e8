/*
 * Turns a Cookie into the text of a Set-Cookie header, and splits a Cookie request header into
 * name and value pairs. Both directions share the byte rule in validValueByte and need a name that
 * passes IsToken. Writing repairs a value by dropping bytes, while reading skips the whole pair
 * when its value holds a byte that is not allowed.
 */
#include "http/cookie.h"

#include "base/strings.h"
#include "http/headers.h"
#include "http/response.h"

namespace wendrix::http {

namespace {

bool validValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Quotes are dropped with the other bad bytes before the outer pair is added, so no quote is left
// inside the value: a"b;c becomes abc, and x, y goes out as "x, y".
std::string sanitizeValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (validValueByte(c)) out += static_cast<char>(c);
  }
  if (out.find_first_of(" ,") != std::string::npos) out = "\"" + out + "\"";
  return out;
}

std::string sanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != ';') out += static_cast<char>(c);
  }
  return out;
}

bool validDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  for (unsigned char c : d) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Cookie::String() const {
  if (!IsToken(name)) return "";
  std::string out = name + "=" + sanitizeValue(value);
  if (!path.empty()) out += "; Path=" + sanitizePath(path);
  if (!domain.empty()) {
    std::string_view d = domain;
    if (d.front() == '.') d.remove_prefix(1);
    if (validDomain(d)) out += "; Domain=" + std::string(d);
  }
  // RFC 6265 has browsers ignore an expiry year below 1601, so the attribute is left out for such
  // a date.
  if (!base::IsZero(expires) && base::ToCivilUTC(expires).year >= 1601) {
    out += "; Expires=" + FormatHTTPDate(expires);
  }
  if (max_age) out += "; Max-Age=" + std::to_string(*max_age > 0 ? *max_age : 0);
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
    case SameSite::kUnset:
      break;
  }
  return out;
}

std::vector<Cookie> ParseCookies(std::string_view line) {
  std::vector<Cookie> out;
  while (!line.empty()) {
    std::size_t semi = line.find(';');
    std::string_view part = base::TrimView(line.substr(0, semi));
    // The rest is cut off before the checks below, so each continue moves on to the next pair and
    // the loop ends.
    line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    if (part.empty()) continue;
    // The first "=" splits, so a=b=c gives the value b=c; a part without one becomes a cookie with
    // an empty value.
    std::size_t eq = part.find('=');
    std::string_view name = base::TrimView(part.substr(0, eq));
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : base::TrimView(part.substr(eq + 1));
    if (!IsToken(name)) continue;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    bool ok = true;
    for (unsigned char c : value) {
      // Blanks and commas are tolerated inside values, as browsers send them.
      if (!(validValueByte(c) || c == ' ' || c == ',')) ok = false;
    }
    if (!ok) continue;
    Cookie c;
    c.name = std::string(name);
    c.value = std::string(value);
    out.push_back(std::move(c));
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.String();
  // Add rather than Set keeps the Set-Cookie headers already there, since each cookie needs a
  // header of its own.
  if (!v.empty()) w.Header().Add("Set-Cookie", v);
}

}  // namespace wendrix::http
