// Sign-in and sign-out: "/login" starts an attempt at the provider (or signs in at once in
// development mode), "/auth/callback" checks the attempt and trades the code for an identity,
// finishLogin records the user and opens the session, "POST /logout" ends it.

#include "server/login.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "auth/dev.h"
#include "auth/pkce.h"
#include "auth/provider.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "gitrepo/bare.h"
#include "http/cookie.h"
#include "http/request.h"
#include "http/response.h"
#include "server/avatars.h"
#include "server/errors.h"
#include "server/server.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {

namespace {

// The three cookies of one sign-in attempt, set together by login.
constexpr std::string_view kStateCookie = "wendrix_oauth_state";
constexpr std::string_view kNonceCookie = "wendrix_oauth_nonce";
constexpr std::string_view kPKCECookie = "wendrix_oauth_pkce";
constexpr int kAttemptSeconds = 600;
// A session whose provider names no lifetime lasts a day.
constexpr int kDefaultLifetime = 86400;

void setCookie(http::ResponseWriter& w, std::string_view name, std::string_view value, int max_age,
               bool secure) {
  http::Cookie c;
  c.name = name;
  c.value = value;
  c.path = "/";
  c.max_age = max_age;
  c.http_only = true;
  c.same_site = http::SameSite::kLax;
  c.secure = secure;
  http::SetCookie(w, c);
}

// A user's repositories moved to the folder of their new name, so that they stay reachable.
// Nothing to move when the user has no folder. A folder of the new name that holds anything
// is never merged into.
struct FolderMove {
  std::string from, to;
};

Result<std::optional<FolderMove>> moveUserFolder(std::string_view storage,
                                                 std::string_view from_name,
                                                 std::string_view to_name) {
  FolderMove m{gitrepo::OwnerDir(storage, from_name), gitrepo::OwnerDir(storage, to_name)};
  auto from = base::Lstat(m.from);
  auto refuse = [&] { return Fail(Error::Localised("err.userMove", {from_name, to_name})); };
  if (!from) return refuse();
  if (!from->exists) return std::optional<FolderMove>();
  // rename() replaces an empty folder of the new name and refuses one that holds anything.
  if (!base::Rename(m.from, m.to)) return refuse();
  return std::optional<FolderMove>(std::move(m));
}

}  // namespace

Result<store::User> recordSignIn(store::Store& st, const base::Context& ctx, std::int64_t auth_id,
                                 std::string_view username, std::string_view avatar_url,
                                 bool auth_admin, std::string_view storage_path) {
  store::RenameHooks hooks;
  hooks.StoredAvatarURL = [](std::string_view name) { return avatarURL(name); };
  if (!storage_path.empty()) {
    hooks.Move = [storage = std::string(storage_path)](
                     std::string_view from, std::string_view to) -> Result<std::function<void()>> {
      std::optional<FolderMove> moved = TRY(moveUserFolder(storage, from, to));
      if (!moved) return std::function<void()>();
      return std::function<void()>([m = *moved] { (void)base::Rename(m.to, m.from); });
    };
  }
  return store::UpsertUser(st, ctx, auth_id, username, avatar_url, auth_admin, hooks);
}

void Server::login(http::ResponseWriter& w, http::Request& r) {
  if (who(r).OK) {
    http::Redirect(w, r, "/", 302);
    return;
  }
  if (Dev) {
    auto id = Auth->Exchange(r.Context(), auth::kDevCode, Cfg.RedirectURI(), "", "");
    if (!id) {
      // The reason goes to the log; the visitor sees the translated message.
      if (Log) Log->Error("oauth", {base::ErrAttr(id.error())});
      http::WriteError(w, tr(r, "err.oauthFail"), 502);
      return;
    }
    finishLogin(w, r, *id);
    return;
  }
  auto state = randomState();
  auto nonce = randomState();
  auto verifier = auth::NewPKCEVerifier();
  if (!state || !nonce || !verifier) {
    http::WriteError(w, tr(r, "err.session"), 500);
    return;
  }
  bool secure = secureCookies();
  setCookie(w, kStateCookie, *state, kAttemptSeconds, secure);
  setCookie(w, kNonceCookie, *nonce, kAttemptSeconds, secure);
  setCookie(w, kPKCECookie, *verifier, kAttemptSeconds, secure);
  http::Redirect(
      w, r, Auth->AuthorizeURL(*state, *nonce, Cfg.RedirectURI(), auth::PKCEChallenge(*verifier)),
      302);
}

void Server::callback(http::ResponseWriter& w, http::Request& r) {
  if (Dev) {
    http::NotFound(w, r);
    return;
  }
  const http::Values& q = r.Query();
  if (std::string err = q.Get("error"); !err.empty()) {
    redirect(w, r, "/login", "", tr(r, "err.oauth", err));
    return;
  }
  // The attempt must be this browser's own: its state cookie equals the state that came back.
  std::string want = cookieVal(r, kStateCookie);
  if (want.empty() || !base::ConstantTimeEqual(want, q.Get("state"))) {
    http::WriteError(w, tr(r, "err.oauthState"), 400);
    return;
  }
  std::string nonce = cookieVal(r, kNonceCookie);
  std::string verifier = cookieVal(r, kPKCECookie);
  bool secure = secureCookies();
  for (std::string_view name : {kStateCookie, kNonceCookie, kPKCECookie}) {
    setCookie(w, name, "", 0, secure);
  }
  auto id = Auth->Exchange(r.Context(), q.Get("code"), Cfg.RedirectURI(), nonce, verifier);
  if (!id) {
    if (Log) Log->Error("oauth", {base::ErrAttr(id.error())});
    redirect(w, r, "/", "", tr(r, "err.oauthFail"));
    return;
  }
  finishLogin(w, r, *id);
}

void Server::finishLogin(http::ResponseWriter& w, http::Request& r, const auth::Identity& id) {
  const base::Context& ctx = r.Context();
  auto user =
      recordSignIn(*Store, ctx, id.AuthID, id.Username, id.AvatarURL, id.IsAdmin, StoragePath());
  if (!user) {
    // A name that is taken or not allowed is the person's to know (in English, as the store
    // words it); anything else is logged and shown as a failed sign-in.
    if (user.error().AsLocalised()) {
      http::WriteError(w, user.error().Text(), 400);
    } else {
      if (Log) Log->Error("login", {base::ErrAttr(user.error())});
      http::WriteError(w, tr(r, "err.oauthFail"), 400);
    }
    return;
  }
  store::User u = maybeRefreshEntraAvatar(ctx, id.AccessToken, std::move(*user));
  int lifetime = id.ExpiresIn > 0 ? id.ExpiresIn : kDefaultLifetime;
  base::Time expires = base::Now() + std::chrono::seconds(lifetime);
  auto session = store::CreateSession(*Store, ctx, u.ID, id.AccessToken, expires);
  if (!session) {
    if (Log) Log->Error("login", {base::ErrAttr(session.error())});
    http::WriteError(w, tr(r, "err.session"), 500);
    return;
  }
  setSessionCookie(w, session->ID, expires);
  redirect(w, r, "/", tr(r, "flash.welcome", u.Username), "");
}

void Server::logout(http::ResponseWriter& w, http::Request& r) {
  if (!csrfOK(w, r)) return;
  const principal& p = who(r);
  // Ending the provider's session and the row are best effort: the browser is signed out
  // either way.
  (void)Auth->Logout(r.Context(), p.Session.AccessToken);
  (void)store::DeleteSession(*Store, r.Context(), p.Session.ID);
  setCookie(w, kSessionCookie, "", 0, secureCookies());
  http::Redirect(w, r, "/", 303);
}

}  // namespace wendrix::server
