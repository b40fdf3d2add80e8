// The prefixes that tell the kinds of secret token apart; each token is its prefix and 64
// lower-case hexadecimal digits (newToken in core.h). Readers test the prefix before they look
// a token up.
#pragma once

#include <string_view>

namespace wendrix::store {

inline constexpr std::string_view kPersonalTokenPrefix = "wx_";         // Personal access tokens.
inline constexpr std::string_view kRunnerTokenPrefix = "wxr_";          // Registered runners.
inline constexpr std::string_view kJobTokenPrefix = "wxj_";             // CI jobs.
inline constexpr std::string_view kRunnerRegistrationPrefix = "wxrr_";  // Runner registration.

}  // namespace wendrix::store
