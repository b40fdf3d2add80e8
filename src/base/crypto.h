// Random values from the kernel, digests on OpenSSL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::base {

// n bytes from the cryptographically secure random source.
Result<std::string> RandomBytes(std::size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
Result<std::string> RandomHex(std::size_t n);

std::string Sha256(std::string_view data);     // 32 raw bytes.
std::string Sha256Hex(std::string_view data);  // 64 lower-case hexadecimal digits.
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes.
// Compares without leaking where the first difference is (for tokens and CSRF values).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace wendrix::base
