// The web layer's cookie writer.
#include "server/core/cookies.h"

#include "http/cookie.h"
#include "server/core/server.h"

namespace wendrix::server {

void writeCookie(const Server& srv, http::ResponseWriter& w, std::string_view name,
                 std::string_view value, CookieLife life, std::string_view path) {
  http::Cookie c;
  c.name = name;
  c.value = value;
  c.path = path;
  // A set expires wins and max_age is then ignored. A CookieLife left at its defaults takes the
  // first branch with max_age 0, so it removes the cookie.
  if (base::IsZero(life.expires)) {
    c.max_age = life.max_age;
  } else {
    c.expires = life.expires;
  }
  c.http_only = true;
  c.same_site = http::SameSite::kLax;
  c.secure = srv.secureCookies();
  http::SetCookie(w, c);
}

}  // namespace wendrix::server
