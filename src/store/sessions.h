// Browser sign-in sessions (sessions.cpp). Session ids are stored as their SHA-256 and the
// provider's access token sealed with the instance key; callers see and pass the id itself.
// Uses store, base and the users family.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/users.h"

namespace wendrix::store {

class Store;

// A browser sign-in session. ID is the id the cookie holds; the row keeps only its SHA-256.
struct Session {
  std::string ID;
  std::int64_t UserID = 0;
  std::string AccessToken;  // The sign-in provider's access token (sealed in the row).
  base::Time ExpiresAt{};
  std::string CSRF;  // The form token.
  struct User User;
};

Result<Session> CreateSession(Store& st, const base::Context& ctx, std::int64_t user_id,
                              std::string_view access_token, base::Time expires_at);
// ErrNotFound when no session has that id; does not look at the expiry.
Result<Session> SessionByID(Store& st, const base::Context& ctx, std::string_view id);
Status UpdateSessionExpiry(Store& st, const base::Context& ctx, std::string_view id,
                           base::Time expires_at);
Status DeleteSession(Store& st, const base::Context& ctx, std::string_view id);
// Removes every session that no longer signs anybody in (its expiry is not after the present
// moment, an unset one included); the number removed. The server sweeps them in the background.
Result<std::int64_t> PurgeExpiredSessions(Store& st, const base::Context& ctx);

}  // namespace wendrix::store
