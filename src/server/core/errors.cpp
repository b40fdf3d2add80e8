// Operation errors, their statuses and the answers of failed web forms.
#include "server/core/errors.h"

#include "base/context.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"
#include "i18n/i18n.h"
#include "server/core/answer.h"
#include "server/core/server.h"
#include "store/store.h"

namespace wendrix::server {

const Error errBadPath = opError(400, Error::Localised("err.notFound"));
const Error errPathNotFound("not found");

Error opError(int status) { return opError(status, Error(std::string(http::StatusText(status)))); }

Error forbidden() { return opError(403, Error::Localised("err.forbidden")); }

int statusOf(const Error& err) {
  const int status = err.Status();
  // A locked or read-only database is never the caller's fault, whatever status the operation
  // that met it chose for its own refusals.
  if (status < 500 && dbFailed(err)) return 500;
  if (status != 0) return status;
  if (err.Is(store::ErrNotFound)) return 404;
  // A refusal of input carries a text for the person who sent it; an error without one (a
  // store or git failure, a cancelled call) is the server's own.
  if (err.AsLocalised() && !err.Is(base::ErrCanceled) && !err.Is(base::ErrDeadlineExceeded))
    return 400;
  return 500;
}

bool dbFailed(const Error& err) { return err.Is(store::ErrDatabase); }

Error notFound() { return opError(404, Error::Localised("err.notFound")); }

Error notFound(const Error& err) {
  if (err.Is(store::ErrNotFound)) return notFound();
  return opError(statusOf(err), err);
}

Error inputError(const Error& err) { return opError(statusOf(err) == 500 ? 500 : 400, err); }

Error shownAs(const Error& cause, Error shown) {
  return Errorf("%w: %s", base::Args{base::Arg(std::move(shown)), base::Arg(cause.Text())});
}

Error lookupFailed(const Error& err) {
  if (err.Is(store::ErrNotFound)) return notFound();
  return opError(500, err);
}

std::string tr(const http::Request& r, std::string_view key, const base::Args& args) {
  return i18n::T(langOf(r), key, args);
}

std::string trErr(const http::Request& r, const Error* err) {
  if (!err) return "";
  if (!err->AsLocalised() && dbFailed(*err)) return tr(r, "err.internal");
  return i18n::Text(langOf(r), *err);
}

std::string trErr(const http::Request& r, const Error& err) { return trErr(r, &err); }

std::string Server::commitProblem(const http::Request& r, const Error* err) {
  if (!err) return "";
  const Error::LocalisedPart* shown = err->AsLocalised();
  if (shown && statusOf(*err) < 500) {
    // A refusal of what a person sent is no failure of the server, and what they typed (the
    // error's arguments) stays out of the log: only which refusal it was.
    if (Log) Log->Info("form refused", {{"reason", shown->key}, {"path", r.Path()}});
    return trErr(r, err);
  }
  if (Log) Log->Error("form failed", {base::ErrAttr(*err), {"path", r.Path()}});
  if (shown || dbFailed(*err)) return trErr(r, err);
  return tr(r, "edit.failGit");
}

bool Server::uiOK(http::ResponseWriter& w, http::Request& r, std::string_view back,
                  const Status& result) {
  if (result) return true;
  const Error& err = result.error();
  switch (statusOf(err)) {
    case 500:
      // A failed database sends the form back, as a refusal would, with a text that only says
      // the server failed (commitProblem logs the cause).
      if (dbFailed(err)) break;
      [[fallthrough]];
    case 401:
    case 403:
    case 404:
      answerStatus(*this, w, r, err);
      return false;
  }
  redirect(w, r, back, "", commitProblem(r, &err));
  return false;
}

}  // namespace wendrix::server
