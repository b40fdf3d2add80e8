// Shared pieces of the providers: the HTTP client settings, reading an answer within its
// limit, the status line, and JSON field readers that behave like a typed decoder (a missing
// or null field keeps its zero value; a field of the wrong type fails the whole record).
// Only the providers' sources include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"

namespace wendrix::auth::detail {

// Answers are read up to 1 MiB; the rest is left unread.
inline constexpr std::int64_t kMaxAnswer = 1 << 20;

// An overall limit of 15 seconds per request (connecting, redirects and reading), the body cut
// at max_body, and no User-Agent unless a request sets one.
http::ClientOptions ClientOptions(std::int64_t max_body = kMaxAnswer);

// "401 Unauthorized".
std::string StatusLine(int code);

// Parses JSON; the error names the position only, never the content (an answer may hold a
// token).
Result<nlohmann::json> ParseJSON(std::string_view body);

// Field readers: an object field into a C++ value. A field that is absent or null leaves out
// untouched; one of another type is an error.
Status ReadString(const nlohmann::json& obj, const char* key, std::string& out);
Status ReadInt(const nlohmann::json& obj, const char* key, std::int64_t& out);
Status ReadBool(const nlohmann::json& obj, const char* key, bool& out);
// The value must be an object (or null, which reads as an empty object).
Status RequireObject(const nlohmann::json& v);

// True for "localhost" in any case and for loopback IP literals (brackets allowed).
bool LoopbackHost(std::string_view host);

struct URLParts {
  std::string scheme;  // Lower case.
  std::string host;    // Without brackets, lower case.
  std::string port;    // Empty when none is written.
};
// Splits an absolute URL; none when it does not parse or has no host.
Result<URLParts> SplitURL(std::string_view url);

}  // namespace wendrix::auth::detail
