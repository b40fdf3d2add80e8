// Git over smart HTTP (git_http.cpp, git_cgi.cpp): the handler of "/{owner}/{repo}/info/refs",
// "/{owner}/{repo}/git-upload-pack" and "/{owner}/{repo}/git-receive-pack"; the identity of a
// personal access token sent as Basic password or bearer token; whether a runner's bearer
// token or a job's token may read the repository; the 401 challenge; the bridge that runs
// git's http-backend as a CGI child for one request (the request body streamed into it and its
// answer streamed back while both run), and the readers of the credentials a git client or a
// CI job presents. Uses store, gitrepo, access and the request pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "access/scopes.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/netip.h"
#include "http/fwd.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// Who a personal access token says the caller is (gitUser): ok is false, with no user
// and no scopes, when the request carries no such token or the store does not accept it.
struct GitCaller {
  access::Scopes scopes;
  store::User user;
  bool ok = false;
};

void gitHTTP(Server& srv, http::ResponseWriter& w, http::Request& r);
GitCaller gitUser(Server& srv, http::Request& r);
bool runnerMayClone(Server& srv, http::Request& r, std::int64_t repo_id);
bool jobMayRead(Server& srv, http::Request& r, std::int64_t repo_id);
void askAuth(http::ResponseWriter& w);

// Runs "http-backend" of the git program ("git" when empty) for the request. The child's
// environment is the server's own without inherited WENDRIX_ variables, then the CGI
// variables (GIT_PROJECT_ROOT, GIT_HTTP_EXPORT_ALL, PATH_INFO, REQUEST_METHOD, QUERY_STRING,
// CONTENT_TYPE, REMOTE_ADDR, CONTENT_LENGTH when the request declares a length,
// HTTP_CONTENT_ENCODING for a gzip body), then the entries of extra, which win. The child is
// killed when the request's context ends, except a push that has its whole input: that runs to
// its end whatever its client does (within a time limit of its own), so that what it lands is
// always recorded; every child ends with the server. Git's status and headers are relayed, then
// its output as it comes. A failure before anything was written answers 500
// (the child could not start) or 502 (the child ended before its header block did), and 503
// when no backend of the service (fetch or push) comes free within 10 seconds (each client
// network, as groups forms it, holds at most its share of them, and a signed-in user at most
// user_limit, 0 for none) or when a waiter took its backend while its body still trickled in;
// every failure is also returned, for the log. Once the header block was relayed the answer
// stands, unless the backend is a fetch whose client takes it slowest and a waiter takes its
// backend: its answer is then cut off.
// git-http-backend is started from git's exec path when git names one, else through "git".
// ServeSmartHTTP's refusal when every backend of the service is busy (or the client's share of
// them is): it has answered 503 with Retry-After.
extern const Error ErrNoBackend;

Status ServeSmartHTTP(http::ResponseWriter& w, http::Request& r, std::string_view git,
                      const std::string& project_root, const std::string& path_info,
                      const base::Env& extra, const base::ClientGrouping& groups = {},
                      std::string_view user = {}, std::size_t user_limit = 0);

// The value of a Content-Encoding header as git's backend is told of it: the first entry,
// trimmed and lower-cased, when it is "gzip" or "x-gzip"; else empty.
std::string gzipContentEncoding(std::string_view value);

}  // namespace wendrix::server
