// Browser sign-in sessions. The row is keyed by the SHA-256 of the session id, so that the
// database alone lets nobody act as a signed-in person; the provider's access token in it is
// sealed with the instance key.
#include "store/sessions.h"

#include "secretbox/secretbox.h"
#include "store/core.h"
#include "store/users.h"

namespace wendrix::store {

Result<Session> CreateSession(Store& st, const base::Context& ctx, std::int64_t user_id,
                              std::string_view access_token, base::Time expires_at) {
  std::string id = TRY(randomID());
  std::string csrf = TRY(randomID());
  std::string sealed;
  if (!access_token.empty()) sealed = TRY(secretbox::SealText(st.key(), access_token));
  TRY(st.Exec(ctx,
              "INSERT INTO sessions (id, user_id, access_token, expires_at, csrf, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?)",
              {hashToken(id), user_id, sealed, timeText(expires_at), csrf, now()}));
  return SessionByID(st, ctx, id);
}

Result<Session> SessionByID(Store& st, const base::Context& ctx, std::string_view id) {
  auto row = TRY(
      st.QueryRow(ctx, "SELECT user_id, access_token, expires_at, csrf FROM sessions WHERE id = ?",
                  {hashToken(id)}));
  store::Session s;
  s.ID = std::string(id);
  s.UserID = row.Int(0);
  // A token that no longer opens (the instance key was replaced) reads as none: the session
  // stays valid until it expires, and the provider cannot be asked to extend it.
  if (std::string sealed = row.Text(1); !sealed.empty()) {
    s.AccessToken = secretbox::OpenText(st.key(), sealed).value_or("");
  }
  s.ExpiresAt = row.Time(2);
  s.CSRF = row.Text(3);
  s.User = TRY(UserByID(st, ctx, s.UserID));
  return s;
}

Status UpdateSessionExpiry(Store& st, const base::Context& ctx, std::string_view id,
                           base::Time expires_at) {
  TRY(st.Exec(ctx, "UPDATE sessions SET expires_at = ? WHERE id = ?",
              {timeText(expires_at), hashToken(id)}));
  return {};
}

Status DeleteSession(Store& st, const base::Context& ctx, std::string_view id) {
  TRY(st.Exec(ctx, "DELETE FROM sessions WHERE id = ?", {hashToken(id)}));
  return {};
}

Result<std::int64_t> PurgeExpiredSessions(Store& st, const base::Context& ctx) {
  // Stored times share one form, so text order is time order; an empty expiry sorts first.
  auto res = TRY(st.Exec(ctx, "DELETE FROM sessions WHERE expires_at <= ?", {now()}));
  return res.rows_affected;
}

}  // namespace wendrix::store
