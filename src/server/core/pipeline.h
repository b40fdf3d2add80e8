// What every web request carries through the middleware chain and the small services that page
// and form handlers share without needing the Server: the request's identity (principal, who),
// the sign-in requirement, the form token check, cookie and flash reading, the page language
// and random state values. The Server's own parts of the pipeline (cookies that depend on the
// site address, session extension, the language switch, the middleware layers) are members of
// Server (server.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "i18n/i18n.h"
#include "store/sessions.h"

namespace wendrix::http {
class Request;
class ResponseWriter;
struct MultipartForm;
}  // namespace wendrix::http

namespace wendrix::server {

// The identity of one request. The default value is the anonymous visitor; the session layer
// stores exactly one in every request.
struct principal {
  store::User User;        // The signed-in user.
  store::Session Session;  // The session behind the cookie.
  bool OK = false;         // Only for a valid, unexpired session.
};

// Cookie names of the request pipeline.
inline constexpr std::string_view kSessionCookie = "wendrix_session";
inline constexpr std::string_view kNoticeCookie = "wendrix_notice";
inline constexpr std::string_view kErrorCookie = "wendrix_error";
inline constexpr std::string_view kLangCookie = "wendrix_lang";

// The principal the session layer stored, or the anonymous one when there is none.
const principal& who(const http::Request& r);
// Stores the request's principal; the session layer's job (and tests').
void setPrincipal(http::Request& r, principal p);

// The signed-in user; otherwise answers 302 to "/login" and gives nothing.
std::optional<store::User> loginRequired(http::ResponseWriter& w, http::Request& r);

// Parses the form (query and URL-encoded body up to 10 MiB) and checks its "csrf" value
// against the session's token. On failure it has answered 400 with "err.badForm" or
// "err.badCSRF" and returns false.
bool csrfOK(http::ResponseWriter& w, http::Request& r);
// The same token check for a multipart form the handler has parsed itself.
bool csrfValue(http::ResponseWriter& w, http::Request& r, const http::MultipartForm& form);

// The first cookie of that name, "" when there is none or the name is empty.
std::string cookieVal(const http::Request& r, std::string_view name);
// cookieVal unescaped as a URL query component; the raw value when that fails.
std::string flashVal(const http::Request& r, std::string_view name);

// The page language: the signed-in user's stored one, else the "wendrix_lang" cookie, else
// English. No request header is consulted.
i18n::Lang langOf(const http::Request& r);

// 32 random bytes as 64 lower-case hexadecimal digits (OAuth state and nonce).
Result<std::string> randomState();

// The storage gate's helpers: paths that work before a storage path is chosen, git transport
// paths, and the 503 text of both.
bool allowsWithoutStorage(const http::Request& r);
bool isGitPath(std::string_view path);
std::string noStorageText(const http::Request& r);

}  // namespace wendrix::server
