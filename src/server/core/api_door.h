// The one door of the API families (api_door.cpp), the gateway's rows and the routes the web
// router serves itself alike: who calls (a personal access token, a CI job token, the SSH user
// of an in-process call, nobody, or a token of no API kind), whether the token's scopes cover
// a route's class, and what the caller may do with the repository or group of the path: 404
// when they may not see it at all, 403 when they may see it but not act, 500 when their role
// cannot be read. The door decides; each family words a refusal with its own texts and answers
// it in its own form (JSON or plain text). Uses store (tokens, job tokens, repositories,
// groups, members), access and the gateway's actor (api.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "access/roles.h"
#include "access/scopes.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/groups.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

enum class callerKind {
  kNobody,    // No token in any source.
  kPersonal,  // A personal access token ("wx_") that authenticated.
  kJob,       // A CI job token ("wxj_"); which repository it opens is checked against one.
  kSSH,       // The SSH user of an in-process call (the actor CallAPI placed).
  kForeign,   // A token of no API kind: a runner or registration token, anything else.
};

// Why the door refuses. A family turns each into its own status and text.
enum class doorReason {
  kUnknownToken,  // A personal token the store does not know: unknown, revoked, user gone.
  kExpiredToken,  // A personal token past its expiry.
  kTokenUnread,   // The store failed while reading a personal token.
  kJobToken,      // A job token whose job is not running or belongs to another repository.
  kScope,         // The token's scopes do not cover the route's class.
  kHidden,        // Missing, or hidden from this caller: the same as missing.
  kRole,          // Seen, but the caller's role is below what the route needs.
  kRoleUnread,    // The caller's role could not be read (the cause is logged by the door).
};

struct doorRefusal {
  doorReason Why;
  Error Cause;  // What the store said, where it said something; else a plain text.
};
template <class T>
using doorResult = tl::expected<T, doorRefusal>;

struct apiCaller {
  callerKind Kind = callerKind::kNobody;
  store::User User;  // The empty user (id 0) but for personal and SSH callers.
  access::Scopes Scopes;
  std::string JobToken;      // For a job caller the gateway has not checked yet.
  std::int64_t JobRepo = 0;  // For a job caller the gateway checked: the job's repository.
};

// The caller of the request: the actor the gateway or CallAPI placed, else the token of
// tokenFrom (credentials.h). Only a personal token that does not authenticate is refused
// here; nobody, job and foreign callers are weighed by the steps below.
doorResult<apiCaller> callerOf(Server& srv, http::Request& r);

// The caller the gateway (or CallAPI) placed in the request; nobody where it placed none (public
// rows, anonymous calls, a job token on a row whose handler checks it). The guards of the
// gateway's rows see the caller through this, never through a token the gate did not weigh.
apiCaller placedCaller(const http::Request& r);

// Whether the caller's scopes cover the class. A job caller has "read_api" and
// "read_repository", an SSH caller "api"; nobody and foreign callers have none.
bool mayUse(const apiCaller& c, access::ScopeClass cls);

// What a caller looks at: a repository, or only its releases (which a private repository may
// open to everybody).
enum class sight { kRepository, kReleases };

// The repository of the path values {owner} and {repo}; kHidden when there is none (a store
// failure is logged and counts the same).
doorResult<store::Repo> pathRepo(Server& srv, http::Request& r);
// The caller's role on the repository: their own, or "readonly" for a job token of a running
// job of this repository (kJobToken for any other job token). Seen with a role of rank 1 or
// more, or when the repository (or, for kReleases, its releases) is public; else kHidden.
// need is the least role to act; "readonly" or empty asks for no more than seeing. Below it
// kRole.
doorResult<access::Role> repoRole(Server& srv, http::Request& r, const apiCaller& c,
                                  const store::Repo& repo, std::string_view need,
                                  sight what = sight::kRepository);

// The group of the path value {path}; kHidden when there is none.
doorResult<store::Group> pathGroup(Server& srv, http::Request& r);
// The caller's own role in the group (its owner and member rows); seen with a role or when
// the group is public, else kHidden; below need kRole.
doorResult<access::Role> groupRole(Server& srv, http::Request& r, const apiCaller& c,
                                   const store::Group& group, std::string_view need);

}  // namespace wendrix::server
