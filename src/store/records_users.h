// Records of the account tables: users, browser sessions, personal access tokens, SSH keys and
// contribution records, with the row readers that every lookup and list of them shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace wendrix::store {

class Row;

// One users row as the rest of the system sees it.
struct User {
  std::int64_t ID = 0;
  std::int64_t AuthID = 0;   // The sign-in provider's id for the person.
  std::string Username;      // Lower case.
  std::string AvatarURL;     // Picture address, or empty.
  std::string AvatarSource;  // "remote", "upload", "entra" or empty.
  std::string AvatarMIME;    // Media type of a stored picture.
  bool AuthAdmin = false;    // The provider's administrator flag.
  bool InstanceAdmin = false;
  std::string Language;  // Never empty: "en" stands in for an empty column.
  std::string DisplayName;
  std::string Bio;
  base::Time CreatedAt{};  // First sign-in.
};

// The columns scanUser reads, in its order; select them with this text (prefixed with a table
// alias where a join needs one: userColumns("u")).
inline constexpr std::string_view kUserColumns =
    "id, auth_id, username, avatar_url, avatar_source, avatar_mime, auth_admin, instance_admin, "
    "language, display_name, bio, created_at";
std::string userColumns(std::string_view alias);
// Reads the columns of kUserColumns, starting at column first (for joins that select other
// columns before them).
User scanUser(const Row& row, std::size_t first = 0);

// A browser sign-in session. ID is the id the cookie holds; the row keeps only its SHA-256.
struct Session {
  std::string ID;
  std::int64_t UserID = 0;
  std::string AccessToken;  // The sign-in provider's access token (sealed in the row).
  base::Time ExpiresAt{};
  std::string CSRF;  // The form token.
  struct User User;
};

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

struct SSHKey {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Name;
  std::string PublicKey;    // Authorized-keys form without comment: "ssh-ed25519 AAAA...".
  std::string Fingerprint;  // "SHA256:" and unpadded base64.
  base::Time CreatedAt{};
};

enum class AdminChange { kGrant, kRevoke };

// One activity record, unique per repository, kind and reference.
struct Contribution {
  std::int64_t UserID = 0;
  std::int64_t RepoID = 0;
  std::string Kind;  // "commit", "tag", "merge_request" or "comment".
  std::string Ref;   // What it refers to, e.g. a commit id.
  base::Time At{};   // The zero time means now.
};

}  // namespace wendrix::store
