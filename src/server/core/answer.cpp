// The adapters that turn a handler's outcome into the HTTP answer.
#include "server/core/answer.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.h"
#include "gitrepo/gate.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/api.h"
#include "server/core/errors.h"
#include "server/core/retry.h"
#include "server/core/server.h"

namespace wendrix::server {

// Turns a handler's outcome, a value or an error, into one HTTP response. The page, form and
// git-read adapters hand an error that needs its own status page to answerStatus, while the JSON
// ones fail through writeAPIErr. statusOf picks the status and trErr the wording. A failure of
// status 500 is logged before the answer, because the client gets only the translated text.
void answerStatus(Server& srv, http::ResponseWriter& w, http::Request& r, const Error& err) {
  int status = statusOf(err);
  if (status == 500 && srv.Log) {
    srv.Log->Error("request", {base::ErrAttr(err), {"path", r.Path()}});
  }
  if (status == 404) return http::NotFound(w, r);
  http::WriteError(w, trErr(r, err), status);
}

void retryAfterBusy(http::ResponseWriter& w, const Error& err) {
  if (err.Is(gitrepo::ErrGitBusy)) w.Header().Set("Retry-After", "30");
}

void answerGitRead(Server& srv, http::ResponseWriter& w, http::Request& r, const Error& err) {
  if (err.Is(gitrepo::ErrGitBusy)) {
    // Must come before answerStatus, since a header set after the response is written would be
    // lost.
    retryAfterBusy(w, err);
    return answerStatus(srv, w, r, err);
  }
  // Tested before answerStatus, so a read cut short by the end of its request is not logged as a
  // 500.
  if (r.Context().Done()) return http::WriteError(w, trErr(r, err), 503);
  answerStatus(srv, w, r, err);
}

void answerPage(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view name,
                Result<View> page) {
  if (!page) return answerStatus(srv, w, r, page.error());
  srv.render(w, name, std::move(*page));
}

void answerForm(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view back,
                const Result<Redirect>& done) {
  if (done) return srv.redirect(w, r, done->To, done->Notice, "");
  const Error& err = done.error();
  // A status such as 409 matches no case and goes on to the redirect below. A database failure
  // breaks out to the same place, while another 500 falls through to the status page.
  switch (statusOf(err)) {
    case 500:
      if (dbFailed(err)) break;  // Back to the form, as a refusal would go.
      [[fallthrough]];
    case 401:
    case 403:
    case 404:
      return answerStatus(srv, w, r, err);
  }
  // This path bypasses answerStatus, so formError does the logging of a database failure.
  srv.redirect(w, r, back, "", formError(srv, r, err));
}

std::string formError(Server& srv, const http::Request& r, const Error& err) {
  if (statusOf(err) == 500 && srv.Log)
    srv.Log->Error("form failed", {base::ErrAttr(err), {"path", r.Path()}});
  return trErr(r, err);
}

void answerJSON(Server& srv, http::ResponseWriter& w, http::Request& r,
                const Result<nlohmann::json>& value, int status) {
  if (!value) return writeAPIErr(srv, w, r, value.error());
  writeJSON(w, status, *value);
}

void answerJSONText(Server& srv, http::ResponseWriter& w, http::Request& r,
                    const Result<std::string>& json, int status) {
  if (!json) return writeAPIErr(srv, w, r, json.error());
  writeJSONText(w, status, *json);
}

}  // namespace wendrix::server
