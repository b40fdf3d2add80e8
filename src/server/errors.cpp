// Operation errors, their statuses and the answers of failed web forms.
#include "server/errors.h"

#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"
#include "i18n/i18n.h"
#include "server/server.h"
#include "store/store.h"

namespace wendrix::server {

// Gives failed operations an HTTP status and turns them into answers. The fail and notFound
// helpers attach a status to a cause, statusOf reads it back, and uiOK picks a failed form's
// answer by it. Texts for people go through tr and trErr, which use the request's language.
const Error errBadPath = WithStatus(400, Error::Localised("err.notFound"));
const Error errPathNotFound("not found");

Error opError(int status, Error cause) { return WithStatus(status, std::move(cause)); }

Error fail(int status, Error cause) { return opError(status, std::move(cause)); }

Error fail(int status) { return opError(status, Error(std::string(http::StatusText(status)))); }

int statusOf(const Error& err) {
  // A status set on the error wins over its cause: fail(400, store::ErrNotFound) gives 400, not
  // 404.
  if (int status = err.Status(); status != 0) return status;
  if (err.Is(store::ErrNotFound)) return 404;
  return 400;
}

Error notFound() { return fail(404, Error::Localised("err.notFound")); }

Error notFound(const Error& err) {
  if (err.Is(store::ErrNotFound)) return notFound();
  return fail(400, err);
}

std::string tr(const http::Request& r, std::string_view key, const base::Args& args) {
  return i18n::T(langOf(r), key, args);
}

std::string trErr(const http::Request& r, const Error* err) {
  if (!err) return "";
  return i18n::Text(langOf(r), *err);
}

std::string trErr(const http::Request& r, const Error& err) { return trErr(r, &err); }

std::string Server::commitProblem(const http::Request& r, const Error* err) {
  if (!err) return "";
  if (Log) Log->Error("git-commit", {base::ErrAttr(*err)});
  // Only a localisable error is shown in its own words; any other goes at most to the log, and the
  // person reads the general message.
  if (err->AsLocalised()) return trErr(r, err);
  return tr(r, "edit.failGit");
}

bool Server::uiOK(http::ResponseWriter& w, http::Request& r, std::string_view back,
                  const Status& result) {
  if (result) return true;
  const Error& err = result.error();
  switch (int status = statusOf(err)) {
    case 404:
      http::NotFound(w, r);
      return false;
    case 401:
    case 403:
    case 500:
      http::WriteError(w, trErr(r, err), status);
      return false;
    // A 409, say, or the fallback 400 lands here; commitProblem also logs the error.
    default:
      redirect(w, r, back, "", commitProblem(r, &err));
      return false;
  }
}

}  // namespace wendrix::server
