// Operation errors: how a failed shared operation carries the HTTP status it should produce
// (opError), how handlers read that status (statusOf), the errors of failed lookups, and the
// translation of messages and errors into the request's language. The adapters that turn an
// error into an answer are in answer.h. Uses base, i18n, store and http.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace wendrix::http {
class Request;
}

namespace wendrix::server {

// The operation error (base/error.h): opError(status, cause). Without a cause, the cause is a
// plain error whose text is the status's standard reason phrase ("Conflict").
using wendrix::opError;
Error opError(int status);

// opError(403, "err.forbidden"): the caller may not do this.
Error forbidden();

// The status of the first operation error in the chain; else 404 for the store's not-found
// error; else 400 for a refusal of input (an error with a localisable text); else 500, which
// the adapters log: a store or git failure or a cancelled call is never the caller's fault.
// A failure of the database (dbFailed) is 500 whatever lower status an operation gave it.
int statusOf(const Error& err);

// Whether the chain holds a failure of the database itself (store::ErrDatabase): a locked or
// read-only database file, a full disk. No refusal of what the caller sent.
bool dbFailed(const Error& err);

// For store lookups: no error or the store's not-found error gives opError(404,
// "err.notFound"); any other error carries the status statusOf gives it.
Error notFound();
Error notFound(const Error& err);

// For a call whose refusals are the caller's input: opError(400, err), unless err is a failure
// of the server (statusOf gives 500: a store or git failure, a cancelled call), which keeps 500.
Error inputError(const Error& err);

// What a handler answers for a failed store read: the store's not-found error is notFound(),
// any other failure opError(500, it), which the adapters log. found passes a result through
// with its error turned so: auto repo = TRY(found(store::RepoByPath(st, ctx, owner, name)));
Error lookupFailed(const Error& err);
template <class T>
Result<T> found(Result<T> r) {
  if (!r) return Fail(lookupFailed(r.error()));
  return r;
}

// A failure whose cause a person does not see: its text for a person is shown (a localisable
// error), its full text, for the log, names the cause as well.
Error shownAs(const Error& cause, Error shown);

// The web layer's not-found error for bad input: opError(400, "err.notFound"). Git maintenance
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
// own text; empty for no error. A failure of the database without a localisable part reads
// "err.internal": the database's message is for the log only.
std::string trErr(const http::Request& r, const Error* err);
std::string trErr(const http::Request& r, const Error& err);

}  // namespace wendrix::server
