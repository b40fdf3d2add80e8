// PKCE (RFC 7636, method S256) and the unpadded base64url coding it and ID tokens use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::auth {

// 32 random bytes as unpadded base64url (43 characters).
Result<std::string> NewPKCEVerifier();
// SHA-256 of the verifier as unpadded base64url (43 characters).
std::string PKCEChallenge(std::string_view verifier);

// RFC 4648, section 5, without padding; decoding refuses padding and foreign characters.
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace wendrix::auth
