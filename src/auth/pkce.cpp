/*
 * Makes the PKCE verifier from random bytes and derives the challenge by hashing the verifier's
 * text, not those raw bytes.
 */
#include "auth/pkce.h"

#include "base/base64.h"
#include "base/crypto.h"

namespace wendrix::auth {

Result<std::string> NewPKCEVerifier() {
  auto raw = base::RandomBytes(32);
  if (!raw) return Fail(Errorf("PKCE-verifier: %w", raw.error()));
  return base::Base64URLEncode(*raw);
}

std::string PKCEChallenge(std::string_view verifier) {
  return base::Base64URLEncode(base::Sha256(verifier));
}

}  // namespace wendrix::auth
