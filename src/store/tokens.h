// Personal access tokens (tokens.cpp): issued once in the clear, kept only as their SHA-256,
// listed, deleted and authenticated. Uses store, base and the users family.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/users.h"

namespace wendrix::store {

class Store;

// The longest name of a personal access token, in bytes.
inline constexpr std::size_t kMaxTokenName = 80;

// What a caller asks for when it issues a personal access token.
struct TokenRequest {
  std::string Name;
  std::string Scopes;      // As made by access::ParseScopes; empty means "api".
  base::Time ExpiresAt{};  // The zero time: never expires.
};

// A personal access token without its secret.
struct TokenInfo {
  std::int64_t ID = 0;
  std::string Name;
  std::string Prefix;  // The first 10 characters of the token ("wx_" and 7 hex digits).
  std::string Scopes;
  base::Time CreatedAt{};
  base::Time LastUsedAt{};  // Zero: never used.
  base::Time ExpiresAt{};   // Zero: never expires.
};

// A token just issued: the clear token, shown once and never stored, and its record.
struct IssuedToken {
  std::string Token;
  TokenInfo Info;
};

// The outcome of authenticating a presented token.
struct TokenAuth {
  TokenInfo Token;
  struct User User;
};

// A new personal access token ("wx_" and 64 hex digits), shown once; only its SHA-256 is kept.
Result<IssuedToken> IssueToken(Store& st, const base::Context& ctx, std::int64_t user_id,
                               const TokenRequest& req);
// IssueToken with the scopes "api" and no expiry; the clear token.
Result<std::string> CreateToken(Store& st, const base::Context& ctx, std::int64_t user_id,
                                std::string_view name);
// Newest first, expired ones included.
Result<std::vector<TokenInfo>> ListTokens(Store& st, const base::Context& ctx,
                                          std::int64_t user_id);
// ErrNotFound unless the token is the user's.
Status DeleteToken(Store& st, const base::Context& ctx, std::int64_t user_id,
                   std::int64_t token_id);
// ErrNotFound for anything but a known "wx_" token; "err.tokenExpired" once it has expired.
Result<TokenAuth> AuthenticateToken(Store& st, const base::Context& ctx, std::string_view token);
Result<User> UserByToken(Store& st, const base::Context& ctx, std::string_view token);

}  // namespace wendrix::store
