// The JSON API gateway under "/api/v1" (api_http.cpp) and the conventions every API handler
// follows, those of other families included. The operation table (api_table.h) names each
// operation once: method, path pattern, scope class, who may call it, an English summary and
// the handler. The table is mounted on the web router; for every request the gateway finds the
// caller (a personal access token from "PRIVATE-TOKEN", a bearer value or a basic password; a
// CI job token; or the SSH user of an in-process call), checks the row's scope class, puts
// the caller into the request and runs the handler. Handlers answer through answerJSON
// (answer.h) or writeJSON, fail through writeAPIErr ({"message": text in the caller's
// language}), read bodies with readJSON and page lists with pageQuery, pageOf and writePage.
// Uses http, store (tokens, job tokens, repositories), access scopes and the request pipeline.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.h"
#include "access/scopes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/fwd.h"
#include "store/users.h"

namespace wendrix::http {
class Router;
}

namespace wendrix::server {

class Server;

// Who may call a row; the names are those the index prints.
enum class apiAuth : int {
  kToken = 0,          // "token": a personal access token; job tokens on their read rows.
  kPublic = 1,         // "public": nobody is authenticated, a token is not even read.
  kTokenOrJob = 2,     // "token_or_job": a job token goes to the handler unchecked.
  kPublicOrToken = 3,  // "public_or_token": as token, but no token at all runs anonymously.
};
std::string_view apiAuthName(apiAuth a);

using apiHandler = void (*)(Server& srv, http::ResponseWriter& w, http::Request& r);

// One row of the operation table.
struct apiRoute {
  std::string_view Method;  // "GET", "POST", "PUT", "PATCH" or "DELETE".
  std::string_view Path;    // A router pattern's path: "/api/v1/projects/{owner}/{repo}".
  access::ScopeClass Class;
  apiAuth Auth;
  std::string_view Summary;  // One line of English for the index and the OpenAPI document.
  apiHandler Handler;        // Null: listed, never mounted.
  // The key of the 401 a job token gets on this row, where a sibling row is the job's road;
  // empty: the general "err.jobToken".
  std::string_view JobRefusal = {};
};

// Whether the gateway mounts the row (mountAPI of api_table.h): rows without a handler and the
// patterns the web router serves itself are left out.
bool mountedByGateway(const apiRoute& row);

// The gate of one request matched to a row: "Cache-Control: no-store", the caller as the
// row's mode asks, the scope class, then the handler. Its own refusals go through
// writeAPIErr in the language of the request as it came in.
void serveAPI(Server& srv, http::ResponseWriter& w, http::Request& r, const apiRoute& row);

// The authenticated caller of one API request.
struct apiActor {
  store::User User;  // The empty user (id 0) for a job token.
  access::Scopes Scopes;
  std::string Via;           // "token", "job" or "ssh".
  std::int64_t JobRepo = 0;  // For "job": the job's repository.
};
// The request's actor, or null (public rows, anonymous calls, requests outside the gate).
const apiActor* actorOf(const http::Request& r);
// Places the actor in the request (the gate's and CallAPI's job, and tests').
void setActor(http::Request& r, apiActor actor);
// The actor's user, or the empty user.
store::User apiUser(const http::Request& r);
// "readonly" when the request came with a job token of that repository; else no role.
access::Role jobRole(const http::Request& r, std::int64_t repo_id);

// The request body's first JSON value, from at most 1 MiB of it; anything after that value
// is not read. A missing or blank body gives null (the caller keeps its defaults); malformed
// JSON, a value cut off by the limit, or arrays and objects nested more than 64 deep, is an
// error, which callers answer with errJSON().
// Members of an object whose names are equal in any letter case are kept as one, the last of
// them (bodyMember of api_fields.h finds a member by its name in any case).
Result<nlohmann::json> readJSON(http::Request& r);
// As readJSON, but a missing or blank body gives none, so a route can tell it from "null".
Result<std::optional<nlohmann::json>> readJSONValue(http::Request& r);
// 400 "err.json" ("invalid json").
Error errJSON();
// For a write route that takes no body: none, or any JSON value (ignored), passes; anything
// else is errJSON(), so that every route refuses a body that is not JSON alike, and does
// nothing with the request.
Status noBody(http::Request& r);

// Writes the status and the value as compact JSON and a line feed, with "Content-Type:
// application/json; charset=utf-8" and "Cache-Control: no-store". Objects of nlohmann::json
// carry their keys in ascending byte order, ordered_json in the order they were built. "<",
// ">" and "&" are written as \u003c, \u003e and \u0026; invalid UTF-8 becomes U+FFFD. Status
// 204 writes the status alone. writeJSONText takes a value already written as compact JSON.
// JSON text safe inside any page: "<", ">" and "&" (which JSON text holds only inside strings)
// written as \u escapes.
std::string htmlSafe(std::string_view jsonText);
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value);
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
void writeJSONText(http::ResponseWriter& w, int status, std::string_view json);
// The JSON text that writeJSON sends for the value, without the line feed.
std::string jsonText(const nlohmann::json& value);
std::string jsonText(const nlohmann::ordered_json& value);

// A failure as {"message": its text in the request's language} with statusOf (errors.h) as
// the status (ErrGitBusy with Retry-After); a 500 is logged with the path first.
void writeAPIErr(Server& srv, http::ResponseWriter& w, http::Request& r, const Error& err);

// The time form of every JSON answer: null for the zero time, else "2026-12-14T18:00:00Z".
nlohmann::json rfcTime(base::Time t);

// Pagination: "page" (missing, unreadable or below 1: 1) and "per_page" (missing, unreadable
// or below 1: 20; above 100: 100) from the query. A list is built whole, pageOf cuts the
// page out (past the end: empty), and writePage answers 200 with the items and the headers
// "X-Total", "X-Page", "X-Per-Page" and "X-Next-Page" (empty on the last page).
struct Page {
  std::int64_t page = 1;
  std::int64_t per_page = 20;
};
Page pageQuery(const http::Request& r);
template <class T>
std::span<const T> pageOf(const std::vector<T>& all, Page p) {
  const auto n = static_cast<std::int64_t>(all.size());
  const std::int64_t per = std::max<std::int64_t>(p.per_page, 1);
  const std::int64_t before = std::max<std::int64_t>(p.page, 1) - 1;
  // A huge page number stays past the end instead of overflowing.
  const std::int64_t start = before > n / per ? n : std::min(before * per, n);
  const std::int64_t end = std::min(n, start + per);
  return std::span<const T>(all).subspan(static_cast<std::size_t>(start),
                                         static_cast<std::size_t>(end - start));
}
void writePage(http::ResponseWriter& w, const nlohmann::json& items, std::size_t total, Page p);
void writePage(http::ResponseWriter& w, const nlohmann::ordered_json& items, std::size_t total,
               Page p);

}  // namespace wendrix::server
