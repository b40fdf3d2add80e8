// How a handler's outcome becomes the HTTP answer. Every handler loads, checks, acts and
// answers; a failure travels as an Error value (TRY) and one adapter per kind of answer turns
// it into its status (statusOf) and its text in the request's language (trErr). Every adapter
// logs an error of status 500 ("request", with the path) before answering, and no 404 shows
// its cause.
//   status page: 404 "404 page not found"; any other status the translated error as plain
//     text (answerStatus). It is also the plain-text answer of git and files.
//   page: the rendered template on success, the status page otherwise (answerPage).
//   form: a 303 to the target with a one-shot notice, or back to the form with the one-shot
//     error; 401, 403, 404 and 500 as status pages, but for a failed database, which goes back
//     to the form with a text that only says the server failed (answerForm; Server::uiOK for a
//     Status; formError for a form that answers itself).
//   JSON: the value with its status on success; otherwise the same status and
//     {"message": the translated text} (answerJSON, through writeAPIErr of api.h).
// Uses http, the request pipeline, pages (view.h) and the API gateway (api.h).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/fwd.h"
#include "server/core/view.h"

namespace wendrix::server {

class Server;

// Where a form goes once it has done its work, with the one-shot notice to show there.
struct Redirect {
  std::string To;
  std::string Notice;
};

void answerStatus(Server& srv, http::ResponseWriter& w, http::Request& r, const Error& err);
// What a page or answer says when a large git read it needs could not be made: 503 with
// "Retry-After" when the read found no place at the gate of large git reads (gitrepo::ErrGitBusy);
// 503 without a log line when the request ended (its client left, or the server stops);
// answerStatus otherwise.
void answerGitRead(Server& srv, http::ResponseWriter& w, http::Request& r, const Error& err);
void answerPage(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view name,
                Result<View> page);
void answerForm(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view back,
                const Result<Redirect>& done);
// The one-shot error of a failed form that goes back to its page: trErr of the error, a failure
// of the server (status 500) logged first with its cause ("form failed").
std::string formError(Server& srv, const http::Request& r, const Error& err);
// An API answer: the value as JSON with the status (204: no body), or the failure as JSON.
// The text form takes a value an operation already wrote as compact JSON.
void answerJSON(Server& srv, http::ResponseWriter& w, http::Request& r,
                const Result<nlohmann::json>& value, int status = 200);
void answerJSONText(Server& srv, http::ResponseWriter& w, http::Request& r,
                    const Result<std::string>& json, int status = 200);

}  // namespace wendrix::server
