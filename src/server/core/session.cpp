// Sessions: the session layer that turns the cookie into the request's principal, its
// extension through the sign-in provider, the session cookie and the sign-in requirement.
#include <chrono>
#include <string>
#include <utility>

#include "auth/provider.h"
#include "base/crypto.h"
#include "http/request.h"
#include "server/core/cookies.h"
#include "server/core/server.h"
#include "store/sessions.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

const http::AttrKey<principal> ctxKey{"principal"};

// A session with at most this much left is extended.
constexpr std::chrono::seconds kExtendWithin = std::chrono::hours(6);

}  // namespace

const principal& who(const http::Request& r) {
  static const principal anonymous;
  const principal* p = r.Attr(ctxKey);
  return p ? *p : anonymous;
}

void setPrincipal(http::Request& r, principal p) { r.SetAttr(ctxKey, std::move(p)); }

http::Handler Server::withSession(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    principal p;
    std::string id = cookieVal(r, kSessionCookie);
    if (!id.empty() && Store) {
      // Unknown ids, store failures and expired sessions all leave the request anonymous;
      // the cookie and the row stay as they are.
      auto session = store::SessionByID(*Store, r.Context(), id);
      if (session && session->ExpiresAt > base::Now()) {
        p.User = session->User;
        p.Session = std::move(*session);
        p.OK = true;
        maybeExtend(r.Context(), p.Session);
      }
    }
    setPrincipal(r, std::move(p));
    next(w, r);
  };
}

void Server::maybeExtend(const base::Context& ctx, const store::Session& session) {
  maybeExtend(ctx, session, base::Now());
}

void Server::maybeExtend(const base::Context& ctx, const store::Session& session, base::Time now) {
  if (session.ExpiresAt - now > kExtendWithin || !Auth || !Store) return;
  auto lifetime = Auth->Extend(ctx, session.AccessToken);
  if (!lifetime || *lifetime <= 0) return;
  // Only the stored expiry moves; the browser keeps the cookie it got at sign-in, and a
  // failed write is tried again by the next request near the expiry.
  (void)store::UpdateSessionExpiry(*Store, ctx, session.ID, now + std::chrono::seconds(*lifetime));
}

void Server::setSessionCookie(http::ResponseWriter& w, std::string_view id, base::Time expires) {
  writeCookie(*this, w, kSessionCookie, id, {.expires = expires});
}

bool Server::secureCookies() const { return std::string_view(Cfg.BaseURL).starts_with("https://"); }

std::optional<store::User> loginRequired(http::ResponseWriter& w, http::Request& r) {
  const principal& p = who(r);
  if (p.OK) return p.User;
  http::Redirect(w, r, "/login", 302);
  return std::nullopt;
}

Result<std::string> randomState() { return base::RandomHex(32); }

}  // namespace wendrix::server
