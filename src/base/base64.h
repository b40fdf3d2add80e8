// Base64 with the standard alphabet (RFC 4648, section 4) and unpadded base64url (section 5),
// the form JWTs and PKCE use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::base {

enum class Padding { kPad, kNoPad };

std::string Base64Encode(std::string_view bytes, Padding padding = Padding::kPad);
// Accepts the text with or without its padding; any other character, or a length no encoding
// has, fails.
Result<std::string> Base64Decode(std::string_view text);

// base64url without padding; decoding refuses padding, foreign characters and a final partial
// group with bits left over (so each text has one encoding).
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace wendrix::base
