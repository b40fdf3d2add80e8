// PKCE (RFC 7636, method S256).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::auth {

// 32 random bytes as unpadded base64url (43 characters).
Result<std::string> NewPKCEVerifier();
// SHA-256 of the verifier as unpadded base64url (43 characters).
std::string PKCEChallenge(std::string_view verifier);

}  // namespace wendrix::auth
