// The account server client (sign-in mode "oauth"): the OAuth 2 authorisation-code flow
// against the organisation's account server, its user lookup, session extension, logout and
// mail. Uses http.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/provider.h"
#include "http/client.h"

namespace wendrix::auth {

class Morvantil : public Provider, public Mailer {
 public:
  Morvantil(std::string base_url, std::string client_id, std::string secret, std::string user_agent,
            http::Client client);

  const std::string BaseURL;  // Account server root without trailing "/".
  const std::string ClientID;
  const std::string Secret;  // Never logged.
  const std::string UserAgent;
  const http::Client HTTP;

  std::string AuthorizeURL(std::string_view state, std::string_view nonce,
                           std::string_view redirect_uri, std::string_view challenge) override;
  Result<Identity> Exchange(const base::Context& ctx, std::string_view code,
                            std::string_view redirect_uri, std::string_view nonce,
                            std::string_view verifier) override;
  Result<int> Extend(const base::Context& ctx, std::string_view access_token) override;
  Status Logout(const base::Context& ctx, std::string_view access_token) override;
  Status SendEmail(const base::Context& ctx, std::string_view username, std::string_view subject,
                   std::string_view html) override;
};

// The provider serve builds: the base URL without trailing "/", an HTTP client with a
// 15-second limit. The account server must be spoken to over https unless it is on this
// machine (a loopback host), since every call carries a secret or a user's token.
Result<std::shared_ptr<Morvantil>> NewMorvantil(std::string_view base_url, std::string client_id,
                                                std::string secret, std::string user_agent);

// The https rule above, for a base URL.
Status AccountServerURLOK(std::string_view base_url);

}  // namespace wendrix::auth
