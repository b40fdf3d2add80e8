// Personal access tokens: "wx_" and 64 hexadecimal digits, kept only as their SHA-256 with the
// first 10 characters for recognition.
#include "store/tokens.h"

#include "base/strings.h"
#include "store/core.h"
#include "store/token_prefixes.h"
#include "store/users.h"

namespace wendrix::store {
namespace {

// Issues, lists, deletes and checks personal access tokens for the rest of the program. IssueToken
// makes the secret, stores only its hash and a short recognisable prefix, and hands the clear text
// back once. AuthenticateToken hashes what a client presents and looks up that hash, so the clear
// token is not needed again. Both rest on the same two rules: empty scopes mean "api", and a zero
// expiry means the token does not expire.
constexpr std::size_t kShownPrefix = 10;

// The bound is inclusive: a token whose expiry equals the current time is already refused.
bool expired(base::Time expires_at) {
  return !base::IsZero(expires_at) && expires_at <= base::Now();
}

std::string scopesOrAPI(std::string scopes) { return scopes.empty() ? "api" : scopes; }

}  // namespace

Result<IssuedToken> IssueToken(Store& st, const base::Context& ctx, std::int64_t user_id,
                               const TokenRequest& req) {
  std::string name = base::Trim(req.Name);
  // Measured after trimming and in bytes: 80 bytes pass, 81 fail, and a name of blanks only counts
  // as empty.
  if (name.empty() || name.size() > kMaxTokenName) {
    return Fail(Error::Localised("err.tokenNeedsName"));
  }
  std::string scopes = scopesOrAPI(base::Trim(req.Scopes));
  if (expired(req.ExpiresAt)) return Fail(Error::Localised("err.tokenExpired"));

  std::string token = TRY(newToken(kPersonalTokenPrefix));
  // Taken while the token is still whole, because the string is moved into the result below. Ten
  // characters are "wx_" and 7 of the 64 digits.
  std::string prefix = token.substr(0, kShownPrefix);
  base::Time created = base::Now();
  Value expires = base::IsZero(req.ExpiresAt) ? Value() : Value(timeText(req.ExpiresAt));
  auto ins = TRY(st.Exec(
      ctx,
      "INSERT INTO access_tokens (user_id, name, token_hash, prefix, scopes, "
      "created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {user_id, name, hashToken(token), prefix, scopes, base::FormatRFC3339(created), expires}));
  IssuedToken out;
  out.Token = std::move(token);
  // Built from the values just written instead of reading the row back; the last-used time stays
  // zero.
  out.Info = TokenInfo{ins.last_insert_id, name, prefix, scopes, created, {}, req.ExpiresAt};
  return out;
}

Result<std::string> CreateToken(Store& st, const base::Context& ctx, std::int64_t user_id,
                                std::string_view name) {
  auto issued = TRY(IssueToken(st, ctx, user_id, TokenRequest{std::string(name), "api", {}}));
  return std::move(issued.Token);
}

Result<std::vector<TokenInfo>> ListTokens(Store& st, const base::Context& ctx,
                                          std::int64_t user_id) {
  auto rows = TRY(st.Query(ctx,
                           "SELECT id, name, prefix, scopes, created_at, last_used_at, expires_at "
                           "FROM access_tokens WHERE user_id = ? ORDER BY id DESC",
                           {user_id}));
  std::vector<TokenInfo> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    out.push_back(TokenInfo{r.Int(0), r.Text(1), r.Text(2), scopesOrAPI(r.Text(3)), r.Time(4),
                            r.Time(5), r.Time(6)});
  }
  return out;
}

Status DeleteToken(Store& st, const base::Context& ctx, std::int64_t user_id,
                   std::int64_t token_id) {
  auto res = TRY(
      st.Exec(ctx, "DELETE FROM access_tokens WHERE id = ? AND user_id = ?", {token_id, user_id}));
  // A token of another user and an id that does not exist give the same answer, so a caller cannot
  // tell them apart.
  if (res.rows_affected == 0) return Fail(ErrNotFound);
  return {};
}

Result<TokenAuth> AuthenticateToken(Store& st, const base::Context& ctx, std::string_view token) {
  // Job, runner and registration tokens have prefixes of their own and never match here.
  if (!token.starts_with(kPersonalTokenPrefix)) return Fail(ErrNotFound);
  auto r = TRY(st.QueryRow(ctx,
                           "SELECT id, user_id, name, prefix, scopes, created_at, expires_at "
                           "FROM access_tokens WHERE token_hash = ?",
                           {hashToken(token)}));
  TokenAuth auth;
  auth.Token =
      TokenInfo{r.Int(0), r.Text(2), r.Text(3), scopesOrAPI(r.Text(4)), r.Time(5), {}, r.Time(6)};
  // Checked before the stamp, so an expired token does not get a new last-used time.
  if (expired(auth.Token.ExpiresAt)) return Fail(Error::Localised("err.tokenExpired"));
  // Bookkeeping only: a failed stamp does not refuse a valid token.
  (void)st.Exec(ctx, "UPDATE access_tokens SET last_used_at = ? WHERE id = ?",
                {now(), auth.Token.ID});
  // If the owner cannot be read, the whole authentication fails with that error, even though the
  // token matched.
  auth.User = TRY(UserByID(st, ctx, r.Int(1)));
  return auth;
}

Result<User> UserByToken(Store& st, const base::Context& ctx, std::string_view token) {
  auto auth = TRY(AuthenticateToken(st, ctx, token));
  return std::move(auth.User);
}

}  // namespace wendrix::store
