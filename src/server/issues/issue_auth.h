// The issue API's use of the API door (issue_auth.cpp): the caller of a request on a
// repository's issues, labels and milestones, a personal access token from any of the API's
// token sources (no session, job token or other kind of token), with the scope class of a read
// or a write, and the caller's role there, worded with the issue API's own texts. A private
// repository stays invisible to those who may not read it. Uses the core's door, store and
// access.
#pragma once

#include <string_view>

#include "access/roles.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

enum class issueAccess { kRead, kWrite };

// Who calls, on which repository, with which role (empty: no role, an anonymous reader of a
// public repository included).
struct issueCaller {
  store::User User;  // The empty user (id 0) for an anonymous reader.
  store::Repo Repo;
  access::Role Role;
};

// The repository of {owner}/{repo} and the caller. Failures carry their status: 503 without
// store, 404 for what the caller may not see or what does not exist, 401 "err.tokenAbsent" or
// "err.tokenBad", 403 "err.apiScope", 500 "err.rights". Answer them with answerStatus
// (answer.h): plain text, "404 page not found" for every 404.
Result<issueCaller> issueAuth(Server& srv, http::Request& r, issueAccess mode);

// A refusal of the issue API: the status with the message key.
Error issueError(int status, std::string_view key);

}  // namespace wendrix::server
