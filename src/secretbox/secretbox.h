// Sealing of secret values with the instance key: AES-256-GCM with a fresh random 12-byte
// nonce per seal, no associated data, the 16-byte tag after the encrypted bytes. CI secret
// rows keep the nonce and the sealed bytes in two columns; a text column keeps both in one
// text (SealText).
// Uses: base.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::secretbox {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

struct Sealed {
  std::string nonce;   // 12 bytes.
  std::string sealed;  // The encrypted bytes followed by the tag: the value's length + 16.
};

// Fails with "sleutel: ..." for a key that is not 16, 24 or 32 bytes.
Result<Sealed> Encrypt(std::string_view key, std::string_view value);
// Fails with "geheim ontcijferen mislukt" when the bytes do not open under the key.
Result<std::string> Decrypt(std::string_view key, std::string_view nonce, std::string_view sealed);

// The same seal as one text: base64 of the nonce followed by the sealed bytes.
Result<std::string> SealText(std::string_view key, std::string_view value);
Result<std::string> OpenText(std::string_view key, std::string_view text);

}  // namespace wendrix::secretbox
