// The credentials a client presents on a request: an API token in "PRIVATE-TOKEN", a bearer
// token or the password of HTTP Basic authentication. The git routes, the API gateway and the
// runner endpoints read them the same way. Uses http.
#pragma once

#include <optional>
#include <string>

#include "http/fwd.h"

namespace wendrix::server {

// The caller's API token: the "PRIVATE-TOKEN" header (trimmed) when not empty, else the rest
// of an "Authorization" header whose scheme is "bearer" in any letter case, trimmed, else the
// password of HTTP Basic authentication, else empty.
std::string tokenFrom(const http::Request& r);

// The bearer token alone (see tokenFrom), or empty.
std::string bearerToken(const http::Request& r);

// The password of HTTP Basic authentication; none when the header is absent or malformed.
std::optional<std::string> basicPassword(const http::Request& r);

}  // namespace wendrix::server
