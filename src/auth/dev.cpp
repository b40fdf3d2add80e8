/*
 * Signs in the configured Username and AuthID without contacting any server: AuthorizeURL points
 * straight at the local "/login", Exchange hands out the identity for kDevCode alone, and Extend
 * and Logout succeed whatever token they are given.
 */
#include "auth/dev.h"

namespace wendrix::auth {

std::string Dev::AuthorizeURL(std::string_view, std::string_view, std::string_view,
                              std::string_view) {
  return "/login";
}

Result<Identity> Dev::Exchange(const base::Context&, std::string_view code, std::string_view,
                               std::string_view, std::string_view) {
  if (code != kDevCode) return Fail(Error("dev-auth accepteert alleen de lokale code"));
  Identity id;
  id.AuthID = AuthID;
  id.Username = Username;
  id.EmailVerified = true;
  id.AccessToken = std::string(kDevAccessToken);
  id.ExpiresIn = 86400;
  return id;
}

Result<int> Dev::Extend(const base::Context&, std::string_view) { return 86400; }

Status Dev::Logout(const base::Context&, std::string_view) { return {}; }

}  // namespace wendrix::auth
