// The page language and the language switch that every page offers.
#include "server/core/lang.h"

#include <string>

#include "http/request.h"
#include "langpick/langpick.h"
#include "server/core/answer.h"
#include "server/core/back.h"
#include "server/core/cookies.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {

namespace {

constexpr int kLangMaxAge = 31536000;  // One year.

}  // namespace

// A signed-in user's stored language wins and the cookie is not even read; a visitor without the
// cookie gets English.
i18n::Lang langOf(const http::Request& r) {
  const principal& p = who(r);
  if (p.OK) return i18n::Parse(p.User.Language);
  if (auto cookie = r.CookieValue(kLangCookie)) return i18n::Parse(*cookie);
  return i18n::Lang("en");
}

Result<std::string> opSetLanguage(Server& srv, const base::Context& ctx, std::int64_t user_id,
                                  std::string_view code) {
  std::string lang(i18n::Parse(code).Code());
  auto saved = store::SetLanguage(*srv.Store, ctx, user_id, lang);
  // The 400 does not hide a database failure: statusOf still reports 500 when the chain holds
  // store::ErrDatabase.
  if (!saved) return Fail(opError(400, saved.error()));
  return lang;
}

void switchLang(Server& srv, http::ResponseWriter& w, http::Request& r) {
  i18n::Lang lang = i18n::Parse(r.FormValue("lang"));
  std::string back = localBack(r.FormValue("back"), "/");
  const principal& p = who(r);
  if (!p.OK) {
    // A visitor has no user row to store the choice in, so the cookie carries it and langOf reads
    // it on later requests.
    writeCookie(srv, w, kLangCookie, lang.Code(), {.max_age = kLangMaxAge});
    http::Redirect(w, r, back, 303);
    return;
  }
  // Stands before the store call, so a request that fails the check changes nothing.
  if (!csrfOK(w, r)) return;
  // The lambda is called on the spot, so the language is stored before answerForm runs; TRY hands
  // a failure to answerForm as the result.
  answerForm(srv, w, r, back, [&]() -> Result<Redirect> {
    TRY(opSetLanguage(srv, r.Context(), p.User.ID, lang.Code()));
    return Redirect{back, ""};
  }());
}

}  // namespace wendrix::server
