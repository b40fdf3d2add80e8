// The JSON API gateway: mounting the operation table, the gate that finds the caller and
// checks the scope class, the JSON reader and writers, errors, pagination, in-process calls
// for the SSH "api" command and the index.
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "gitrepo/gate.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "server/core/api.h"
#include "server/core/api_door.h"
#include "server/core/credentials.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/retry.h"
#include "server/core/server.h"
#include "store/store.h"
#include "store/token_prefixes.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

const http::AttrKey<apiActor> kActorKey{"apiActor"};

constexpr std::size_t kMaxBody = 1 << 20;  // What readJSON reads of a body.

// How deep arrays and objects may nest in a body. A value read is copied member by member,
// one level of the thread's stack for each level of the value, so a body of a million brackets
// would end the whole server; no request of the API nests beyond a few levels.
constexpr int kMaxDepth = 64;

// Whether arrays and objects in the JSON text nest deeper than kMaxDepth; brackets inside
// strings do not count.
bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The patterns the web router serves itself, with handlers that authenticate on their own:
// the group secrets, the issues and the release path of CI jobs. Their rows stand in the
// table for the index only.
constexpr std::array<std::string_view, 10> kServedByWebRouter = {
    "GET /api/v1/groups/{path}/secrets",
    "POST /api/v1/groups/{path}/secrets",
    "DELETE /api/v1/groups/{path}/secrets/{name}",
    "GET /api/v1/repos/{owner}/{repo}/issues",
    "POST /api/v1/repos/{owner}/{repo}/issues",
    "GET /api/v1/repos/{owner}/{repo}/issues/{number}",
    "PUT /api/v1/repos/{owner}/{repo}/issues/{number}",
    "DELETE /api/v1/repos/{owner}/{repo}/issues/{number}",
    "POST /api/v1/repos/{owner}/{repo}/issues/{number}/notes",
    "POST /api/v1/repos/{owner}/{repo}/releases",
};

Error localised(int status, std::string_view key) {
  return opError(status, Error::Localised(std::string(key)));
}

// A decimal integer (an optional sign, then digits only); none when unreadable or too large.
std::optional<std::int64_t> decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void runAs(Server& srv, http::ResponseWriter& w, http::Request& r, const apiRoute& row,
           principal who, apiActor actor) {
  setPrincipal(r, std::move(who));
  setActor(r, std::move(actor));
  row.Handler(srv, w, r);
}

// The gate for a job token: a GET of its own repository while its job runs, as a reader.
void serveJobAPI(Server& srv, http::ResponseWriter& w, http::Request& r, const apiCaller& job,
                 const apiRoute& row) {
  if (!row.JobRefusal.empty()) return writeAPIErr(srv, w, r, localised(401, row.JobRefusal));
  const Error refused = localised(401, "err.jobToken");
  if (r.Method() != "GET" || row.Path.find("{owner}/{repo}") == std::string_view::npos)
    return writeAPIErr(srv, w, r, refused);
  auto repo = pathRepo(srv, r);
  if (!repo) {
    // A lookup the store failed says nothing about the token (the door logged it).
    if (!repo.error().Cause.Is(store::ErrNotFound))
      return writeAPIErr(srv, w, r, opError(500, repo.error().Cause));
    return writeAPIErr(srv, w, r, refused);
  }
  // One lookup checks that the job runs and belongs to that repository.
  if (auto role = repoRole(srv, r, job, *repo, ""); !role) {
    if (role.error().Why == doorReason::kRoleUnread)
      return writeAPIErr(srv, w, r, opError(500, role.error().Cause));
    return writeAPIErr(srv, w, r, refused);
  }
  apiActor actor{{}, job.Scopes, "job", repo->ID};
  if (!mayUse(job, row.Class)) return writeAPIErr(srv, w, r, localised(403, "err.apiScope"));
  runAs(srv, w, r, row, principal{}, std::move(actor));
}

}  // namespace

std::string htmlSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view apiAuthName(apiAuth a) {
  switch (a) {
    case apiAuth::kPublic:
      return "public";
    case apiAuth::kTokenOrJob:
      return "token_or_job";
    case apiAuth::kPublicOrToken:
      return "public_or_token";
    default:
      return "token";
  }
}

const apiActor* actorOf(const http::Request& r) { return r.Attr(kActorKey); }

void setActor(http::Request& r, apiActor actor) { r.SetAttr(kActorKey, std::move(actor)); }

store::User apiUser(const http::Request& r) {
  const apiActor* a = actorOf(r);
  return a ? a->User : store::User{};
}

access::Role jobRole(const http::Request& r, std::int64_t repo_id) {
  const apiActor* a = actorOf(r);
  if (a && a->Via == "job" && a->JobRepo == repo_id) return access::Role(access::kReadonly);
  return access::Role();
}

namespace {

// The value as the readers see it: an object's members whose names are equal in any letter
// case are one member, the last of them in the body, so a member is found by its name in any
// case and a later spelling replaces an earlier one.
json foldMembers(const ojson& value) {
  if (!value.is_object()) return json(value);
  json out = json::object();
  std::unordered_map<std::string, std::string> spelled;  // Lower-cased name: name kept.
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto [at, fresh] = spelled.try_emplace(base::ToLower(it.key()), it.key());
    if (!fresh) {
      out.erase(at->second);
      at->second = it.key();
    }
    out[it.key()] = json(it.value());
  }
  return out;
}

}  // namespace

Result<json> readJSON(http::Request& r) {
  auto value = TRY(readJSONValue(r));
  return value ? std::move(*value) : json();
}

Result<std::optional<json>> readJSONValue(http::Request& r) {
  // The 1 MiB are read here; the request's own limit must not refuse a longer body first.
  r.SetBodyLimit(http::kNoLimit);
  std::string body;
  char buf[16384];
  while (body.size() < kMaxBody) {
    // A body that breaks off is the caller's fault like a malformed one, never the server's.
    auto n = r.Body().Read(buf, std::min(sizeof buf, kMaxBody - body.size()));
    if (!n) return Fail(errJSON());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  if (base::TrimView(body).empty()) return std::optional<json>();
  if (nestedTooDeep(body)) return Fail(errJSON());
  std::istringstream in(body);
  ojson value;
  try {
    // The stream form reads one value and leaves what follows it unread.
    in >> value;
  } catch (const ojson::exception&) {
    return Fail(errJSON());
  }
  return std::optional<json>(foldMembers(value));
}

Error errJSON() { return localised(400, "err.json"); }

Status noBody(http::Request& r) {
  TRY(readJSONValue(r));
  return {};
}

std::string jsonText(const json& value) {
  return htmlSafe(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string jsonText(const ojson& value) {
  return htmlSafe(value.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

namespace {

void sendJSON(http::ResponseWriter& w, int status, const std::string& text) {
  if (status == 204) {
    w.WriteHeader(204);
    return;
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(text + "\n");  // A client that went away learns nothing more.
}

}  // namespace

void writeJSON(http::ResponseWriter& w, int status, const json& value) {
  sendJSON(w, status, status == 204 ? "" : jsonText(value));
}

void writeJSON(http::ResponseWriter& w, int status, const ojson& value) {
  sendJSON(w, status, status == 204 ? "" : jsonText(value));
}

void writeJSONText(http::ResponseWriter& w, int status, std::string_view text) {
  sendJSON(w, status, status == 204 ? "" : htmlSafe(text));
}

void writeAPIErr(Server& srv, http::ResponseWriter& w, http::Request& r, const Error& err) {
  const int status = statusOf(err);
  if (status == 500 && srv.Log) srv.Log->Error("request", {base::ErrAttr(err), {"path", r.Path()}});
  retryAfterBusy(w, err);
  writeJSON(w, status, json{{"message", trErr(r, err)}});
}

json rfcTime(base::Time t) {
  if (base::IsZero(t)) return nullptr;
  return base::FormatRFC3339(t);
}

Page pageQuery(const http::Request& r) {
  Page p;
  if (auto v = decimal(r.Query().Get("page")); v && *v >= 1) p.page = *v;
  if (auto v = decimal(r.Query().Get("per_page")); v && *v >= 1)
    p.per_page = std::min<std::int64_t>(*v, 100);
  return p;
}

namespace {

void pageHeaders(http::ResponseWriter& w, std::size_t total, Page p) {
  const auto n = static_cast<std::int64_t>(total);
  const std::int64_t per = std::max<std::int64_t>(p.per_page, 1);
  // page × per_page below the total, without multiplying a huge page number.
  const bool more = n > 0 && p.page <= (n - 1) / per;
  w.Header().Set("X-Total", std::to_string(total));
  w.Header().Set("X-Page", std::to_string(p.page));
  w.Header().Set("X-Per-Page", std::to_string(p.per_page));
  w.Header().Set("X-Next-Page", more ? std::to_string(p.page + 1) : "");
}

}  // namespace

void writePage(http::ResponseWriter& w, const json& items, std::size_t total, Page p) {
  pageHeaders(w, total, p);
  writeJSON(w, 200, items);
}

void writePage(http::ResponseWriter& w, const ojson& items, std::size_t total, Page p) {
  pageHeaders(w, total, p);
  writeJSON(w, 200, items);
}

void serveAPI(Server& srv, http::ResponseWriter& w, http::Request& r, const apiRoute& row) {
  w.Header().Set("Cache-Control", "no-store");
  if (row.Auth == apiAuth::kPublic) return row.Handler(srv, w, r);
  // On a token_or_job row the handler authenticates a job token itself. A job token comes
  // before any caller an in-process call of the SSH "api" command carries.
  if (row.Auth == apiAuth::kTokenOrJob && !actorOf(r) &&
      tokenFrom(r).starts_with(store::kJobTokenPrefix))
    return row.Handler(srv, w, r);
  auto caller = callerOf(srv, r);
  if (!caller) {
    const doorRefusal& no = caller.error();
    switch (no.Why) {
      case doorReason::kTokenUnread:  // The server's failure, not the caller's.
        return writeAPIErr(srv, w, r, opError(500, no.Cause));
      case doorReason::kUnknownToken:  // Unknown, revoked or its user gone: the door's word.
        return writeAPIErr(srv, w, r, localised(401, "err.tokenBad"));
      default:  // Expired: the store's own refusal ("err.tokenExpired").
        return writeAPIErr(srv, w, r, opError(401, no.Cause));
    }
  }
  switch (caller->Kind) {
    case callerKind::kJob:
      return serveJobAPI(srv, w, r, *caller, row);
    case callerKind::kNobody:
      if (row.Auth == apiAuth::kPublicOrToken) return row.Handler(srv, w, r);
      return writeAPIErr(srv, w, r, localised(401, "err.apiAuth"));
    case callerKind::kForeign:
      return writeAPIErr(srv, w, r, localised(401, "err.apiAuth"));
    case callerKind::kPersonal:
    case callerKind::kSSH:
      break;
  }
  if (!mayUse(*caller, row.Class)) return writeAPIErr(srv, w, r, localised(403, "err.apiScope"));
  apiActor actor{caller->User, caller->Scopes, caller->Kind == callerKind::kSSH ? "ssh" : "token",
                 0};
  // From here on the caller, never a browser session, is who the request is for; its
  // language too.
  principal who{actor.User, {}, true};
  runAs(srv, w, r, row, std::move(who), std::move(actor));
}

bool mountedByGateway(const apiRoute& row) {
  if (!row.Handler) return false;
  const std::string pattern = std::string(row.Method) + " " + std::string(row.Path);
  for (std::string_view own : kServedByWebRouter)
    if (pattern == own) return false;
  return true;
}

}  // namespace wendrix::server
