// Cookies: reading the Cookie header and writing Set-Cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace wendrix::http {

class ResponseWriter;

enum class SameSite { kUnset, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  base::Time expires{};        // Zero: no Expires attribute.
  std::optional<int> max_age;  // Seconds; 0 or less goes out as "Max-Age=0" (delete now).
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kUnset;

  // The Set-Cookie value, or "" when the name is not a valid cookie name. Bytes that a cookie
  // value may not hold are dropped; a value with a blank or comma is quoted.
  std::string String() const;
};

// The name=value pairs of one Cookie header line, in order; malformed pairs are skipped and
// quotes around a value are removed.
std::vector<Cookie> ParseCookies(std::string_view header_line);

// Adds a Set-Cookie header for the cookie (nothing when its name is invalid).
void SetCookie(ResponseWriter& w, const Cookie& c);

}  // namespace wendrix::http
