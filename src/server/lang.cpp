// The page language and the language switch that every page offers.
#include <string>

#include "http/cookie.h"
#include "http/request.h"
#include "langpick/langpick.h"
#include "server/errors.h"
#include "server/server.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {

namespace {

constexpr int kLangMaxAge = 31536000;  // One year.

}  // namespace

i18n::Lang langOf(const http::Request& r) {
  const principal& p = who(r);
  // For a signed-in user the account's language decides, and a language cookie left from before is
  // not consulted.
  if (p.OK) return i18n::Parse(p.User.Language);
  if (auto cookie = r.CookieValue(kLangCookie)) return i18n::Parse(*cookie);
  return i18n::Lang("en");
}

Status Server::opSetLanguage(const base::Context& ctx, std::int64_t user_id,
                             std::string_view code) {
  // The code goes through Parse and back, so what is stored is a code that i18n itself produces,
  // not the raw text given.
  auto saved = store::SetLanguage(*Store, ctx, user_id, i18n::Parse(code).Code());
  if (!saved) return Fail(fail(400, saved.error()));
  return {};
}

void Server::switchLang(http::ResponseWriter& w, http::Request& r) {
  i18n::Lang lang = i18n::Parse(r.FormValue("lang"));
  // The return address comes from the request, so it passes through SafeBack before either branch
  // redirects to it.
  std::string back = langpick::SafeBack(r.FormValue("back"));
  const principal& p = who(r);
  if (!p.OK) {
    // Without an account the choice lives in the cookie that langOf reads on later requests.
    http::Cookie c;
    c.name = kLangCookie;
    c.value = lang.Code();
    c.path = "/";
    c.max_age = kLangMaxAge;
    c.http_only = true;
    c.same_site = http::SameSite::kLax;
    c.secure = secureCookies();
    http::SetCookie(w, c);
    // Status 303 makes the browser fetch the page with GET.
    http::Redirect(w, r, back, 303);
    return;
  }
  if (!csrfOK(w, r)) return;
  if (auto saved = opSetLanguage(r.Context(), p.User.ID, lang.Code()); !saved) {
    redirect(w, r, back, "", trErr(r, saved.error()));
    return;
  }
  redirect(w, r, back, "", "");
}

}  // namespace wendrix::server
