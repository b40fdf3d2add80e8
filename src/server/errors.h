// Operation errors: how a failed shared operation carries the HTTP status it should produce,
// how handlers read that status, and how a failed web form is answered (plain text for 401,
// 403, 404 and 500; otherwise back to its page with a one-shot error). Also the translation of
// messages and errors into the request's language. Uses base, i18n, store and http.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace wendrix::http {
class Request;
}

namespace wendrix::server {

// An operation error (opError): the cause with the status it should produce (0: none
// chosen). Its text is the cause's; the cause stays findable through the chain.
Error opError(int status, Error cause);

// fail: an operation error with the status and cause; without a cause, the cause is a plain
// error whose text is the status's standard reason phrase ("Conflict").
Error fail(int status, Error cause);
Error fail(int status);

// The status of the first operation error in the chain; else 404 for the store's not-found
// error; else 400.
int statusOf(const Error& err);

// For store lookups: no error or the store's not-found error gives fail(404, "err.notFound");
// any other error fail(400, that error).
Error notFound();
Error notFound(const Error& err);

// The web layer's not-found error for bad input: fail(400, "err.notFound"). Git maintenance
// returns it for a repository path that is not owner/name.
extern const Error errBadPath;
// What the repository path cleaner returns for a path it refuses; every caller answers 404,
// so its text is never shown.
extern const Error errPathNotFound;

// The message of the key in the request's language, with the arguments.
std::string tr(const http::Request& r, std::string_view key, const base::Args& args = {});
template <class A, class... More>
std::string tr(const http::Request& r, std::string_view key, const A& first, const More&... more) {
  return tr(r, key, base::Args{base::Arg(first), base::Arg(more)...});
}
// The error for a person in the request's language: its localisable part translated, else its
// own text; empty for no error.
std::string trErr(const http::Request& r, const Error* err);
std::string trErr(const http::Request& r, const Error& err);

}  // namespace wendrix::server
