// Browser sign-in sessions. The row is keyed by the SHA-256 of the session id, so that the
// database alone lets nobody act as a signed-in person; the provider's access token in it is
// sealed with the instance key.
#include "secretbox/secretbox.h"
#include "store/core.h"
#include "store/store.h"

namespace wendrix::store {

Result<Session> Store::CreateSession(const base::Context& ctx, std::int64_t user_id,
                                     std::string_view access_token, base::Time expires_at) {
  std::string id = TRY(randomID());
  std::string csrf = TRY(randomID());
  std::string sealed;
  if (!access_token.empty()) sealed = TRY(secretbox::SealText(key_, access_token));
  TRY(Exec(ctx,
           "INSERT INTO sessions (id, user_id, access_token, expires_at, csrf, created_at) "
           "VALUES (?, ?, ?, ?, ?, ?)",
           {hashToken(id), user_id, sealed, timeText(expires_at), csrf, now()}));
  return Session(ctx, id);
}

Result<Session> Store::Session(const base::Context& ctx, std::string_view id) {
  auto row =
      TRY(QueryRow(ctx, "SELECT user_id, access_token, expires_at, csrf FROM sessions WHERE id = ?",
                   {hashToken(id)}));
  store::Session s;
  s.ID = std::string(id);
  s.UserID = row.Int(0);
  // A token that no longer opens (the instance key was replaced) reads as none: the session
  // stays valid until it expires, and the provider cannot be asked to extend it.
  if (std::string sealed = row.Text(1); !sealed.empty()) {
    s.AccessToken = secretbox::OpenText(key_, sealed).value_or("");
  }
  s.ExpiresAt = row.Time(2);
  s.CSRF = row.Text(3);
  s.User = TRY(UserByID(ctx, s.UserID));
  return s;
}

Status Store::UpdateSessionExpiry(const base::Context& ctx, std::string_view id,
                                  base::Time expires_at) {
  TRY(Exec(ctx, "UPDATE sessions SET expires_at = ? WHERE id = ?",
           {timeText(expires_at), hashToken(id)}));
  return {};
}

Status Store::DeleteSession(const base::Context& ctx, std::string_view id) {
  TRY(Exec(ctx, "DELETE FROM sessions WHERE id = ?", {hashToken(id)}));
  return {};
}

}  // namespace wendrix::store
