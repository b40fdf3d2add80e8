/*
 * Finds the token a request presents by trying its sources in a fixed order, where a blank one
 * falls through to the next. Bearer and Basic share one parser of the Authorization header, which
 * only splits off the scheme.
 */
#include "server/core/credentials.h"

#include <string_view>

#include "base/base64.h"
#include "base/strings.h"
#include "http/request.h"

namespace wendrix::server {

namespace {

// The text after "scheme " of an Authorization header whose scheme matches in any letter case.
std::optional<std::string_view> authParam(std::string_view header, std::string_view scheme) {
  // The size test keeps header[scheme.size()] in range; "Bearer" alone has no parameter.
  if (header.size() <= scheme.size() || header[scheme.size()] != ' ') return std::nullopt;
  if (!base::EqualFold(header.substr(0, scheme.size()), scheme)) return std::nullopt;
  return header.substr(scheme.size() + 1);
}

}  // namespace

std::optional<std::string> basicPassword(const http::Request& r) {
  // param is a view into this string, so the string must outlive it.
  std::string header = r.Header().Get("Authorization");
  auto param = authParam(header, "Basic");
  if (!param) return std::nullopt;
  auto decoded = base::Base64Decode(base::TrimView(*param));
  if (!decoded) return std::nullopt;
  // Only the first colon splits: "me:a:b" gives "a:b".
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

std::string bearerToken(const http::Request& r) {
  std::string header = r.Header().Get("Authorization");
  auto param = authParam(header, "bearer");
  return param ? base::Trim(*param) : "";
}

std::string tokenFrom(const http::Request& r) {
  if (std::string t = base::Trim(r.Header().Get("PRIVATE-TOKEN")); !t.empty()) return t;
  if (std::string t = bearerToken(r); !t.empty()) return t;
  return basicPassword(r).value_or("");
}

}  // namespace wendrix::server
