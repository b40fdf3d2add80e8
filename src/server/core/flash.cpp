// One-shot messages carried across a redirect in two short-lived cookies, and the cookie
// reading they and the other cookies share.
#include <string>

#include "http/form.h"
#include "http/request.h"
#include "server/core/cookies.h"
#include "server/core/drafts.h"
#include "server/core/server.h"

namespace wendrix::server {

namespace {

// A flash cookie that no page reads is gone after two minutes.
constexpr int kFlashMaxAge = 120;

}  // namespace

std::string cookieVal(const http::Request& r, std::string_view name) {
  if (name.empty()) return "";
  return r.CookieValue(name).value_or("");
}

std::string flashVal(const http::Request& r, std::string_view name) {
  std::string raw = cookieVal(r, name);
  auto text = http::QueryUnescape(raw);
  return text ? *text : raw;
}

void Server::flash(http::ResponseWriter& w, std::string_view notice, std::string_view err) {
  auto write = [&](std::string_view name, std::string_view text) {
    if (text.empty()) return;
    writeCookie(*this, w, name, http::QueryEscape(text), {.max_age = kFlashMaxAge});
  };
  write(kNoticeCookie, notice);
  write(kErrorCookie, err);
}

Server::Flash Server::takeFlash(http::ResponseWriter& w, const http::Request& r) {
  Flash out;
  auto take = [&](std::string_view name, std::string& into) {
    if (cookieVal(r, name).empty()) return;
    into = flashVal(r, name);
    writeCookie(*this, w, name, "", {.max_age = 0});
  };
  take(kNoticeCookie, out.notice);
  take(kErrorCookie, out.err);
  return out;
}

void Server::redirect(http::ResponseWriter& w, http::Request& r, std::string_view target,
                      std::string_view notice, std::string_view err) {
  flash(w, notice, err);
  // A form sent back with an error keeps what was typed into it.
  if (!err.empty()) saveDraft(*this, w, r, target);
  http::Redirect(w, r, target, 303);
}

}  // namespace wendrix::server
