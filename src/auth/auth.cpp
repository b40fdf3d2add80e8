// The account server client: every call goes through call(), which reads at most 1 MiB of
// the answer and turns statuses of 400 and more into "auth: " errors.

#include <nlohmann/json.hpp>

#include "auth/internal.h"
#include "auth/morvantil.h"
#include "base/strings.h"
#include "http/form.h"

namespace wendrix::auth {

namespace {

using nlohmann::json;

// The default method is POST, so of the calls built here only the "/api/me" lookup sets another. A
// path starts with "/" because call() appends it straight to BaseURL.
struct Call {
  std::string method = "POST";
  std::string path;
  http::Headers headers;
  std::string body;
};

// The headers of a request that carries the user's token.
http::Headers bearer(std::string_view access_token, const std::string& user_agent) {
  http::Headers h;
  h.Set("Authorization", "Bearer " + std::string(access_token));
  h.Set("Accept", "application/json");
  h.Set("User-Agent", user_agent);
  return h;
}

// Reads the "error" field of an answer that may hold one.
Result<std::string> errorField(const json& j) {
  std::string err;
  TRY(detail::ReadString(j, "error", err));
  return err;
}

}  // namespace

// Accepts https on any host and http only where LoopbackHost agrees; another scheme, or an address
// that cannot be split, is refused. The client secret and user tokens travel to this address, so
// NewMorvantil checks it at creation and call() before each request.
Status AccountServerURLOK(std::string_view base_url) {
  auto u = detail::SplitURL(base_url);
  if (u && (u->scheme == "https" || (u->scheme == "http" && detail::LoopbackHost(u->host)))) {
    return {};
  }
  return Fail(
      Errorf("auth: accountserver %q moet HTTPS gebruiken (HTTP alleen op een "
             "loopback-adres)",
             base_url));
}

Morvantil::Morvantil(std::string base_url, std::string client_id, std::string secret,
                     std::string user_agent, http::Client client)
    : BaseURL(std::move(base_url)),
      ClientID(std::move(client_id)),
      Secret(std::move(secret)),
      UserAgent(std::move(user_agent)),
      HTTP(std::move(client)) {}

Result<std::shared_ptr<Morvantil>> NewMorvantil(std::string_view base_url, std::string client_id,
                                                std::string secret, std::string user_agent) {
  // A configured address ending in "/" would otherwise give "//api/me" once call() appends the
  // path.
  std::string base(base::TrimRightView(base_url, "/"));
  TRY(AccountServerURLOK(base));
  return std::make_shared<Morvantil>(std::move(base), std::move(client_id), std::move(secret),
                                     std::move(user_agent), http::Client(detail::ClientOptions()));
}

namespace {

// Sends one call and decodes its answer: below 400 the JSON value, else "auth: " with the
// answer's error field or the status line.
Result<json> call(const Morvantil& m, const base::Context& ctx, Call c) {
  // Checked again because the constructor accepts any BaseURL; a refusal here comes before the
  // secret or token in the request is sent.
  TRY(AccountServerURLOK(m.BaseURL));
  http::ClientRequest req;
  req.method = c.method;
  req.url = m.BaseURL + c.path;
  req.headers = std::move(c.headers);
  req.body = std::move(c.body);
  auto resp = m.HTTP.Do(ctx, std::move(req));
  if (!resp) return Fail(Errorf("auth: %w", resp.error()));
  if (resp->status >= 400) {
    std::string text;
    // A body that is not JSON, or an error field that is unreadable or empty, leaves text empty,
    // so the status line is reported instead.
    if (auto j = detail::ParseJSON(resp->body)) {
      if (auto e = errorField(*j)) text = *e;
    }
    if (text.empty()) text = detail::StatusLine(resp->status);
    return Fail(Errorf("auth: %s", text));
  }
  // An answer below 400 can still carry an "error" field. It is not looked at here, so Exchange,
  // Extend and Logout test it themselves.
  auto j = detail::ParseJSON(resp->body);
  if (!j) return Fail(Errorf("auth-antwoord: %w", j.error()));
  if (auto s = detail::RequireObject(*j); !s) return Fail(Errorf("auth-antwoord: %w", s.error()));
  return std::move(*j);
}

// Wraps a record-decoding failure as the call's answer error.
Status decoded(Status s) {
  if (!s) return Fail(Errorf("auth-antwoord: %w", s.error()));
  return {};
}

}  // namespace

std::string Morvantil::AuthorizeURL(std::string_view state, std::string_view,
                                    std::string_view redirect_uri, std::string_view) {
  http::Values q;
  q.Set("client_id", ClientID);
  q.Set("redirect_uri", std::string(redirect_uri));
  q.Set("response_type", "code");
  q.Set("state", std::string(state));
  return BaseURL + "/oauth/authorize?" + q.Encode();
}

// Makes two requests: the token call, whose failure fails the sign-in, then "/api/me" with the new
// access token, whose failure is tolerated.
Result<Identity> Morvantil::Exchange(const base::Context& ctx, std::string_view code,
                                     std::string_view redirect_uri, std::string_view,
                                     std::string_view) {
  http::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", std::string(code));
  form.Set("redirect_uri", std::string(redirect_uri));
  form.Set("client_id", ClientID);
  form.Set("client_secret", Secret);
  Call c;
  c.path = "/oauth/token";
  c.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  c.headers.Set("Accept", "application/json");
  c.headers.Set("User-Agent", UserAgent);
  c.body = form.Encode();
  json tok = TRY(call(*this, ctx, std::move(c)));

  std::string access, token_type, error;
  std::int64_t expires = 0, user_id = 0;
  std::string username, avatar;
  TRY(decoded(detail::ReadString(tok, "access_token", access)));
  TRY(decoded(detail::ReadString(tok, "token_type", token_type)));
  TRY(decoded(detail::ReadInt(tok, "expires_in", expires)));
  TRY(decoded(detail::ReadString(tok, "error", error)));
  // Without a user object user_id stays 0, and the check below turns the answer down even when it
  // holds an access token.
  if (auto it = tok.find("user"); it != tok.end() && !it->is_null()) {
    TRY(decoded(detail::RequireObject(*it)));
    TRY(decoded(detail::ReadInt(*it, "id", user_id)));
    TRY(decoded(detail::ReadString(*it, "username", username)));
    TRY(decoded(detail::ReadString(*it, "avatar_url", avatar)));
  }
  // An error field wins over a token sent along with it; the fixed text serves an answer that
  // names no error but lacks the token or the user id.
  if (!error.empty() || access.empty() || user_id == 0) {
    return Fail(Errorf("auth: %s", error.empty() ? std::string("lege tokenrespons") : error));
  }
  Identity id;
  id.AuthID = user_id;
  id.Username = base::ToLower(username);
  id.AvatarURL = avatar;
  id.AccessToken = access;
  // Clamped before the cast so that a large value does not wrap: 3000000000 becomes 2147483647.
  // Zero stays zero here, whereas Extend turns it into a day.
  id.ExpiresIn = static_cast<int>(std::clamp<std::int64_t>(expires, INT32_MIN, INT32_MAX));

  // The user lookup adds the flags and may correct name and picture; when it fails the
  // identity of the token answer stands.
  Call me;
  me.method = "GET";
  me.path = "/api/me";
  me.headers = bearer(access, UserAgent);
  auto j = call(*this, ctx, std::move(me));
  if (!j) return id;
  // The fields go into locals first, so an answer that fails halfway, say on "email_verified",
  // leaves id exactly as the token answer made it.
  std::string me_error, me_name, me_avatar;
  bool is_admin = false, verified = false;
  std::int64_t me_id = 0;
  if (!detail::ReadString(*j, "error", me_error) || !me_error.empty()) return id;
  auto u = j->find("user");
  if (u != j->end() && !u->is_null()) {
    if (!detail::RequireObject(*u) || !detail::ReadInt(*u, "id", me_id) ||
        !detail::ReadString(*u, "username", me_name) ||
        !detail::ReadBool(*u, "is_admin", is_admin) ||
        !detail::ReadBool(*u, "email_verified", verified) ||
        !detail::ReadString(*u, "avatar_url", me_avatar)) {
      return id;
    }
  }
  // An answer without a user object also gets here: it sets both flags to false and keeps the name
  // and picture, since empty strings do not replace them.
  id.IsAdmin = is_admin;
  id.EmailVerified = verified;
  if (!me_name.empty()) id.Username = base::ToLower(me_name);
  if (!me_avatar.empty()) id.AvatarURL = me_avatar;
  return id;
}

Result<int> Morvantil::Extend(const base::Context& ctx, std::string_view access_token) {
  Call c;
  c.path = "/api/session/extend";
  c.headers = bearer(access_token, UserAgent);
  json j = TRY(call(*this, ctx, std::move(c)));
  std::int64_t expires = 0;
  std::string error;
  TRY(decoded(detail::ReadInt(j, "expires_in", expires)));
  TRY(decoded(detail::ReadString(j, "error", error)));
  if (!error.empty()) return Fail(Errorf("auth: %s", error));
  // A lifetime of zero or less counts as a day. Past this line expires is positive, so only the
  // upper bound needs limiting before the cast.
  if (expires <= 0) return 86400;
  return static_cast<int>(std::min<std::int64_t>(expires, INT32_MAX));
}

Status Morvantil::Logout(const base::Context& ctx, std::string_view access_token) {
  Call c;
  c.path = "/api/logout";
  c.headers = bearer(access_token, UserAgent);
  json j = TRY(call(*this, ctx, std::move(c)));
  std::string error;
  TRY(decoded(detail::ReadString(j, "error", error)));
  if (!error.empty()) return Fail(Errorf("auth: %s", error));
  return {};
}

// Authenticates with the client id and secret in the body instead of a bearer token, so mail can
// be sent without a user's session.
Status Morvantil::SendEmail(const base::Context& ctx, std::string_view username,
                            std::string_view subject, std::string_view html) {
  // Blank means empty after trimming, so a secret of only spaces stops here without a request; the
  // values sent are the untrimmed ones.
  if (base::TrimView(ClientID).empty() || base::TrimView(Secret).empty()) {
    return Fail(Error("auth: geen clientgegevens voor mail"));
  }
  // nlohmann's object keeps its keys in byte order, as the account server expects.
  json body = {{"client_id", ClientID},
               {"client_secret", Secret},
               {"html", std::string(html)},
               {"subject", std::string(subject)},
               {"username", std::string(username)}};
  Call c;
  c.path = "/api/email";
  c.headers.Set("Content-Type", "application/json");
  c.headers.Set("Accept", "application/json");
  c.headers.Set("User-Agent", UserAgent);
  // The replace handler turns bytes that are not valid UTF-8 into U+FFFD; with the default handler
  // dump() would throw on them.
  c.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  json j = TRY(call(*this, ctx, std::move(c)));
  // Starts false, so the mail counts as accepted only when the answer sets it to true.
  bool ok = false;
  TRY(decoded(detail::ReadBool(j, "ok", ok)));
  if (!ok) return Fail(Error("auth: email geweigerd"));
  return {};
}

}  // namespace wendrix::auth
