// The development provider (sign-in mode "dev"): signs in one configured identity without any
// outside party. Only ever used on a loopback listener.
#pragma once

#include <cstdint>
#include <string>

#include "auth/provider.h"

namespace wendrix::auth {

// The code the login handler passes in development mode; Dev accepts no other.
inline constexpr std::string_view kDevCode = "dev";
// The access token a development session carries; nothing checks it.
inline constexpr std::string_view kDevAccessToken = "dev-token";

class Dev : public Provider {
 public:
  Dev(std::string username = "rix", std::int64_t auth_id = 1)
      : Username(std::move(username)), AuthID(auth_id) {}

  std::string Username;
  std::int64_t AuthID;

  std::string AuthorizeURL(std::string_view state, std::string_view nonce,
                           std::string_view redirect_uri, std::string_view challenge) override;
  Result<Identity> Exchange(const base::Context& ctx, std::string_view code,
                            std::string_view redirect_uri, std::string_view nonce,
                            std::string_view verifier) override;
  Result<int> Extend(const base::Context& ctx, std::string_view access_token) override;
  Status Logout(const base::Context& ctx, std::string_view access_token) override;
};

}  // namespace wendrix::auth
