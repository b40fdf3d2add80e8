// Sign-in and sign-out: "/login" starts an attempt at the provider (or signs in at once in
// development mode), "/auth/callback" checks the attempt and trades the code for an identity,
// finishLogin records the user and opens the session, "POST /logout" ends it.

#include "server/people/login.h"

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
#include "http/request.h"
#include "http/response.h"
#include "server/core/answer.h"
#include "server/core/cookies.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/people/avatars.h"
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

// A user's repositories moved to the folder of their new name, so that they stay reachable.
// Nothing to move when the user has no folder. A folder of the new name that holds anything
// is never merged into.
struct FolderMove {
  std::string from, to;
};

Result<std::optional<FolderMove>> moveUserFolder(std::string_view storage,
                                                 std::string_view from_name,
                                                 std::string_view to_name) {
  auto refuse = [&] { return Fail(Error::Localised("err.userMove", {from_name, to_name})); };
  auto from_dir = gitrepo::OwnerDir(storage, from_name);
  auto to_dir = gitrepo::OwnerDir(storage, to_name);
  if (!from_dir || !to_dir) return refuse();
  FolderMove m{*from_dir, *to_dir};
  auto from = base::Lstat(m.from);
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

void login(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (who(r).OK) {
    http::Redirect(w, r, "/", 302);
    return;
  }
  if (srv.Dev) {
    auto id = srv.Auth->Exchange(r.Context(), auth::kDevCode, srv.Cfg.RedirectURI(), "", "");
    if (!id) {
      // The reason goes to the log; the visitor sees the translated message.
      if (srv.Log) srv.Log->Error("oauth", {base::ErrAttr(id.error())});
      return answerStatus(srv, w, r, opError(502, Error::Localised("err.oauthFail")));
    }
    finishLogin(srv, w, r, *id);
    return;
  }
  auto state = randomState();
  auto nonce = randomState();
  auto verifier = auth::NewPKCEVerifier();
  if (!state || !nonce || !verifier) {
    return answerStatus(srv, w, r, opError(500, Error::Localised("err.session")));
  }
  writeCookie(srv, w, kStateCookie, *state, {.max_age = kAttemptSeconds});
  writeCookie(srv, w, kNonceCookie, *nonce, {.max_age = kAttemptSeconds});
  writeCookie(srv, w, kPKCECookie, *verifier, {.max_age = kAttemptSeconds});
  http::Redirect(
      w, r,
      srv.Auth->AuthorizeURL(*state, *nonce, srv.Cfg.RedirectURI(), auth::PKCEChallenge(*verifier)),
      302);
}

void callback(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (srv.Dev) {
    http::NotFound(w, r);
    return;
  }
  const http::Values& q = r.Query();
  if (std::string err = q.Get("error"); !err.empty()) {
    srv.redirect(w, r, "/login", "", tr(r, "err.oauth", err));
    return;
  }
  // The attempt must be this browser's own: its state cookie equals the state that came back.
  std::string want = cookieVal(r, kStateCookie);
  if (want.empty() || !base::ConstantTimeEqual(want, q.Get("state"))) {
    return answerStatus(srv, w, r, opError(400, Error::Localised("err.oauthState")));
  }
  std::string nonce = cookieVal(r, kNonceCookie);
  std::string verifier = cookieVal(r, kPKCECookie);
  for (std::string_view name : {kStateCookie, kNonceCookie, kPKCECookie}) {
    writeCookie(srv, w, name, "", {.max_age = 0});
  }
  auto id = srv.Auth->Exchange(r.Context(), q.Get("code"), srv.Cfg.RedirectURI(), nonce, verifier);
  if (!id) {
    if (srv.Log) srv.Log->Error("oauth", {base::ErrAttr(id.error())});
    srv.redirect(w, r, "/", "", tr(r, "err.oauthFail"));
    return;
  }
  finishLogin(srv, w, r, *id);
}

void finishLogin(Server& srv, http::ResponseWriter& w, http::Request& r, const auth::Identity& id) {
  const base::Context& ctx = r.Context();
  auto user = recordSignIn(*srv.Store, ctx, id.AuthID, id.Username, id.AvatarURL, id.IsAdmin,
                           srv.StoragePath());
  if (!user) {
    // A name that is taken or not allowed is the person's to know (in English, as the store
    // words it); anything else is logged and shown as a failed sign-in.
    if (user.error().AsLocalised()) {
      return answerStatus(srv, w, r, opError(400, Error(user.error().Text())));
    }
    if (srv.Log) srv.Log->Error("login", {base::ErrAttr(user.error())});
    return answerStatus(srv, w, r, opError(400, Error::Localised("err.oauthFail")));
  }
  store::User u = maybeRefreshEntraAvatar(srv, ctx, id.AccessToken, std::move(*user));
  int lifetime = id.ExpiresIn > 0 ? id.ExpiresIn : kDefaultLifetime;
  base::Time expires = base::Now() + std::chrono::seconds(lifetime);
  auto session = store::CreateSession(*srv.Store, ctx, u.ID, id.AccessToken, expires);
  if (!session) {
    return answerStatus(srv, w, r,
                        opError(500, shownAs(session.error(), Error::Localised("err.session"))));
  }
  srv.setSessionCookie(w, session->ID, expires);
  srv.redirect(w, r, "/", tr(r, "flash.welcome", u.Username), "");
}

void logout(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (!csrfOK(w, r)) return;
  const principal& p = who(r);
  // Ending the provider's session and the row are best effort: the browser is signed out
  // either way.
  (void)srv.Auth->Logout(r.Context(), p.Session.AccessToken);
  (void)store::DeleteSession(*srv.Store, r.Context(), p.Session.ID);
  writeCookie(srv, w, kSessionCookie, "", {.max_age = 0});
  http::Redirect(w, r, "/", 303);
}

}  // namespace wendrix::server
