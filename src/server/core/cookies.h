// The one writer of the web layer's cookies (session, one-shot messages, language, sign-in
// attempt): path "/", HttpOnly, SameSite=Lax, and Secure exactly when base_url begins with
// "https://" (Server::secureCookies). Uses http.
#pragma once

#include <string_view>

#include "base/time.h"
#include "http/fwd.h"

namespace wendrix::server {

class Server;

// How long a cookie lives: for max_age seconds (0 or less removes it now), or until expires
// when that is set.
struct CookieLife {
  int max_age = 0;
  base::Time expires{};
};

// path is "/" for every cookie but the account page's one-shot token ("/settings").
void writeCookie(const Server& srv, http::ResponseWriter& w, std::string_view name,
                 std::string_view value, CookieLife life, std::string_view path = "/");

}  // namespace wendrix::server
