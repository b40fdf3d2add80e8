// The one door of the API families.
#include "server/core/api_door.h"

#include <utility>

#include "base/log.h"
#include "http/request.h"
#include "server/core/api.h"
#include "server/core/credentials.h"
#include "server/core/server.h"
#include "store/ci/job_tokens.h"
#include "store/members.h"
#include "store/store.h"
#include "store/token_prefixes.h"
#include "store/tokens.h"

namespace wendrix::server {

namespace {

// Works out who makes an API request and what that caller may reach. callerOf names the caller,
// from the actor already placed in the request or else from its token, and mayUse checks the
// scopes. pathRepo or pathGroup loads the object, then repoRole or groupRole finds the role and
// weighs it against the need. A refusal travels back as a reason with its cause; no response is
// written here. A raw job token is not verified until repoRole, which knows the repository to
// check it against.
tl::unexpected<doorRefusal> refuse(doorReason why, Error cause = Error("refused at the API door")) {
  return tl::make_unexpected(doorRefusal{why, std::move(cause)});
}

void logFailure(Server& srv, const http::Request& r, const Error& err) {
  if (srv.Log) srv.Log->Error("request", {base::ErrAttr(err), {"path", r.Path()}});
}

// The fixed scopes of a job token read from the request. A job already placed as an actor keeps
// that actor's scopes instead.
const access::Scopes& jobScopes() {
  static const access::Scopes kJob({"read_api", "read_repository"});
  return kJob;
}

// Seen or not, and then whether the role is enough to act. A need of "readonly" (or none) asks
// for nothing beyond seeing, which a public scope grants without a role.
doorResult<access::Role> weigh(access::Role role, bool open, std::string_view need) {
  // Gives the same reason as pathRepo does for a missing repository, so a caller without a role
  // does not learn that a private one exists.
  if (role.Rank() == 0 && !open) return refuse(doorReason::kHidden);
  const int needed = access::Role(need).Rank();
  // Rank 0 gets this far only on an open object. It passes a need of rank 1 or less, and a higher
  // need is refused with kRole.
  if (needed > 1 && role.Rank() < needed) return refuse(doorReason::kRole);
  return role;
}

}  // namespace

apiCaller placedCaller(const http::Request& r) {
  apiCaller c;
  const apiActor* a = actorOf(r);
  if (!a) return c;
  c.User = a->User;
  c.Scopes = a->Scopes;
  if (a->Via == "job") {
    // A placed job brings its repository along, so repoRole can compare IDs without looking up a
    // token.
    c.Kind = callerKind::kJob;
    c.JobRepo = a->JobRepo;
  } else {
    c.Kind = a->Via == "ssh" ? callerKind::kSSH : callerKind::kPersonal;
  }
  return c;
}

doorResult<apiCaller> callerOf(Server& srv, http::Request& r) {
  // A placed actor comes before any token in the request, and nothing is authenticated again.
  if (actorOf(r)) return placedCaller(r);
  std::string token = tokenFrom(r);
  apiCaller c;
  // No token is not a refusal: the default caller goes back, and the scope and role checks decide.
  if (token.empty()) return c;
  // Only the prefix is looked at here. The token is kept for repoRole, because the job lookup also
  // needs a repository ID.
  if (token.starts_with(store::kJobTokenPrefix)) {
    c.Kind = callerKind::kJob;
    c.Scopes = jobScopes();
    c.JobToken = std::move(token);
    return c;
  }
  // A token with neither prefix is never looked up in the store; mayUse treats its bearer like a
  // caller without a token.
  if (!token.starts_with(store::kPersonalTokenPrefix)) {
    c.Kind = callerKind::kForeign;
    return c;
  }
  auto auth = store::AuthenticateToken(*srv.Store, r.Context(), token);
  if (!auth) {
    const Error& e = auth.error();
    if (e.Is(store::ErrNotFound)) return refuse(doorReason::kUnknownToken, e);
    if (e.AsLocalised()) return refuse(doorReason::kExpiredToken, e);
    // Kept apart from the two reasons above, so that a failing store is not reported as a bad
    // token.
    return refuse(doorReason::kTokenUnread, e);
  }
  c.Kind = callerKind::kPersonal;
  c.User = std::move(auth->User);
  c.Scopes = access::StoredScopes(auth->Token.Scopes);
  return c;
}

bool mayUse(const apiCaller& c, access::ScopeClass cls) {
  switch (c.Kind) {
    case callerKind::kNobody:
    case callerKind::kForeign:
      return access::Scopes().Allows(cls);
    default:
      return c.Scopes.Allows(cls);
  }
}

doorResult<store::Repo> pathRepo(Server& srv, http::Request& r) {
  auto repo = store::RepoByPath(*srv.Store, r.Context(), r.PathValue("owner"), r.PathValue("repo"));
  if (!repo) {
    // The refusal is kHidden for a missing repository and a failed lookup alike, so the log is
    // where a store failure shows.
    if (!repo.error().Is(store::ErrNotFound)) logFailure(srv, r, repo.error());
    return refuse(doorReason::kHidden, repo.error());
  }
  return std::move(*repo);
}

doorResult<access::Role> repoRole(Server& srv, http::Request& r, const apiCaller& c,
                                  const store::Repo& repo, std::string_view need, sight what) {
  access::Role role;
  if (c.Kind == callerKind::kJob) {
    // A job reads its own repository while it runs, and nothing else.
    if (c.JobRepo == 0) {
      auto job = store::RunningJobByToken(*srv.Store, r.Context(), c.JobToken, repo.ID);
      if (!job) {
        // A lookup the store failed says nothing about the token.
        if (job.error().Is(store::ErrNotFound)) return refuse(doorReason::kJobToken);
        logFailure(srv, r, job.error());
        return refuse(doorReason::kRoleUnread, job.error());
      }
    } else if (c.JobRepo != repo.ID) {
      // Returns before weigh, so a job is refused another repository even when that one is public.
      return refuse(doorReason::kJobToken);
    }
    // With this role, weigh refuses a job any need that ranks above "readonly".
    role = access::Role(access::kReadonly);
  } else if (c.User.ID != 0) {
    // A caller without a user ID skips the lookup and keeps the empty role, so only an open
    // repository lets it in.
    auto got = store::EffectiveRole(*srv.Store, r.Context(), c.User.ID, repo.ID);
    if (!got) {
      logFailure(srv, r, got.error());
      return refuse(doorReason::kRoleUnread, got.error());
    }
    role = std::move(*got);
  }
  // Releases have their own openness, so they can be judged apart from the repository's
  // visibility.
  const bool open = what == sight::kReleases ? repo.ReleasesPublic() : repo.Visibility == "public";
  return weigh(std::move(role), open, need);
}

doorResult<store::Group> pathGroup(Server& srv, http::Request& r) {
  auto group = store::GroupByPath(*srv.Store, r.Context(), r.PathValue("path"));
  if (!group) {
    if (!group.error().Is(store::ErrNotFound)) logFailure(srv, r, group.error());
    return refuse(doorReason::kHidden, group.error());
  }
  return std::move(*group);
}

doorResult<access::Role> groupRole(Server& srv, http::Request& r, const apiCaller& c,
                                   const store::Group& group, std::string_view need) {
  access::Role role;
  // Job callers carry user ID 0 and have no branch of their own here, so they see a group only
  // when it is public.
  if (c.User.ID != 0) {
    auto got = store::GroupRole(*srv.Store, r.Context(), group.ID, c.User.ID);
    if (!got) {
      logFailure(srv, r, got.error());
      return refuse(doorReason::kRoleUnread, got.error());
    }
    role = std::move(*got);
  }
  return weigh(std::move(role), group.Visibility == "public", need);
}

}  // namespace wendrix::server
