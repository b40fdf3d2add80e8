// The form token check of every state-changing form.
#include <string>

#include "base/crypto.h"
#include "http/multipart.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"

namespace wendrix::server {

namespace {

// A form without a signed-in session never passes: the token is the session's.
bool tokenMatches(const http::Request& r, const std::string& sent) {
  const principal& p = who(r);
  return p.OK && !sent.empty() && base::ConstantTimeEqual(sent, p.Session.CSRF);
}

void refuse(http::ResponseWriter& w, const http::Request& r, std::string_view key) {
  http::WriteError(w, tr(r, key), 400);
}

}  // namespace

bool csrfOK(http::ResponseWriter& w, http::Request& r) {
  if (!r.ParseForm(http::kDefaultFormLimit)) {
    refuse(w, r, "err.badForm");
    return false;
  }
  if (!tokenMatches(r, r.Form().Get("csrf"))) {
    refuse(w, r, "err.badCSRF");
    return false;
  }
  return true;
}

bool csrfValue(http::ResponseWriter& w, http::Request& r, const http::MultipartForm& form) {
  if (!tokenMatches(r, form.values.Get("csrf"))) {
    refuse(w, r, "err.badCSRF");
    return false;
  }
  return true;
}

}  // namespace wendrix::server
