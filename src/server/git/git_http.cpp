// The git routes: who the caller is (a personal access token as Basic password or bearer
// token, a runner token, a job token, or nobody), what the caller may do on the repository,
// and the hand-over to git's http-backend. A push carries the pusher's role, the protected
// patterns and the record of its own updates to the pre-receive hook; the updates of that
// record that git applied go to the after-push processing (pushLanded).
#include "server/git/git_http.h"

#include <string>
#include <unordered_map>

#include "access/roles.h"
#include "access/scopes.h"
#include "base/slots.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "gitrepo/push_record.h"
#include "gitrepo/run.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/answer.h"
#include "server/core/credentials.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/git/push_queue.h"
#include "store/ci/job_tokens.h"
#include "store/ci/pipelines.h"
#include "store/ci/runners.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/token_prefixes.h"
#include "store/tokens.h"
#include "store/users.h"

namespace wendrix::server {

namespace {

constexpr std::string_view kAuthText = "aanmelden met een toegangstoken als wachtwoord";

// A push is what git's receive-pack serves: its ref advertisement or the push itself.
bool isPush(const http::Request& r) {
  return r.Query().Get("service") == "git-receive-pack" ||
         std::string_view(r.Path()).ends_with("/git-receive-pack");
}

// "/" owner "/" repo segment, and the rest of the request path after that prefix.
std::string pathInfo(const http::Request& r, const std::string& owner, const std::string& seg) {
  std::string info = "/" + owner + "/" + seg;
  std::string_view path = r.Path();
  if (path.starts_with(info) && path.size() > info.size()) {
    std::string_view rest = path.substr(info.size());
    if (rest.starts_with("/")) rest.remove_prefix(1);
    info += "/" + std::string(rest);
  }
  return info;
}

}  // namespace

void askAuth(http::ResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", "Basic realm=\"Wendrix\"");
  http::WriteError(w, kAuthText, 401);
}

GitCaller gitUser(Server& srv, http::Request& r) {
  // Only the password of Basic authentication counts; the user name may be anything.
  std::string token = basicPassword(r).value_or("");
  if (token.empty()) token = bearerToken(r);
  if (!token.starts_with(store::kPersonalTokenPrefix)) return {};
  auto auth = store::AuthenticateToken(*srv.Store, r.Context(), token);
  if (!auth) return {};
  return GitCaller{access::StoredScopes(auth->Token.Scopes), std::move(auth->User), true};
}

bool runnerMayClone(Server& srv, http::Request& r, std::int64_t repo_id) {
  std::string token = bearerToken(r);
  if (!token.starts_with(store::kRunnerTokenPrefix)) return false;
  auto runner = store::RunnerByToken(*srv.Store, r.Context(), token);
  return runner && store::RunnerRunsRepo(*srv.Store, r.Context(), runner->ID, repo_id);
}

namespace {

// When a job token of a job running on the repository grants the read: whose share of the git
// backends it counts to, the user who caused the job's pipeline (their id as text; empty when
// the pipeline's actor names no user).
std::optional<std::string> jobReader(Server& srv, http::Request& r, std::int64_t repo_id) {
  std::string token = tokenFrom(r);
  if (!token.starts_with(store::kJobTokenPrefix)) return std::nullopt;
  const base::Context& ctx = r.Context();
  auto job = store::RunningJobByToken(*srv.Store, ctx, token, repo_id);
  if (!job) return std::nullopt;
  auto pipeline = store::PipelineByID(*srv.Store, ctx, repo_id, job->PipelineID);
  if (!pipeline || pipeline->Actor.empty()) return std::string();
  auto actor = store::UserByUsername(*srv.Store, ctx, pipeline->Actor);
  return actor ? std::to_string(actor->ID) : std::string();
}

}  // namespace

bool jobMayRead(Server& srv, http::Request& r, std::int64_t repo_id) {
  return jobReader(srv, r, repo_id).has_value();
}

namespace {

// The git routes as load, check, act: the errors it returns are not answered yet; once git's
// backend has been started the answer is its own.
Status serveGit(Server& srv, http::ResponseWriter& w, http::Request& r) {
  std::string storage = srv.StoragePath();
  if (storage.empty()) return Fail(opError(503, Error(noStorageText(r))));
  std::string owner = r.PathValue("owner");
  std::string seg = r.PathValue("repo");
  if (seg.size() <= 3 || !seg.ends_with(".git")) return Fail(notFound());
  const base::Context& ctx = r.Context();
  store::Repo repo =
      TRY(found(store::RepoByPath(*srv.Store, ctx, owner, seg.substr(0, seg.size() - 4))));
  // These checks read the first "service" and git the last: a request must not name two.
  if (r.Query().GetAll("service").size() > 1) {
    return Fail(opError(400, Error("service given more than once")));
  }
  bool push = isPush(r);
  const std::string root = storage + "/repos";
  const std::string info = pathInfo(r, owner, seg);
  // Packs have no size limit of ours; they stream through.
  r.SetBodyLimit(http::kNoLimit);
  const std::string dir = TRY(gitrepo::Dir(storage, repo.OwnerPath, repo.Name));
  // user: who the backend runs for, when a user signed in (its id).
  auto serve = [&](base::Env extra, const std::string& user = {}) {
    // The repository's own settings cannot name another hook folder or a monitor program, for
    // http-backend and the service it starts.
    gitrepo::PinEnv(extra, dir);
    auto served = ServeSmartHTTP(w, r, srv.Git, root, info, extra, srv.Cfg.ClientGroups(), user,
                                 static_cast<std::size_t>(srv.Cfg.Git.MaxBackendsPerUser));
    if (served || !srv.Log) return;
    if (served.error().Is(ErrNoBackend)) {
      // A flood of refusals writes one line a minute, with the count of those it held back.
      static base::Throttle refusals(std::chrono::minutes(1));
      std::size_t held = 0;
      if (refusals.Pass(base::Throttle::Clock::now(), &held)) {
        srv.Log->Warn("git http", {base::ErrAttr(served.error()),
                                   {"path", r.Path()},
                                   {"held", static_cast<std::int64_t>(held)}});
      }
      return;
    }
    srv.Log->Error("git http", {base::ErrAttr(served.error()), {"path", r.Path()}});
  };

  if (!push && runnerMayClone(srv, r, repo.ID)) {
    serve(base::Env());
    return {};
  }
  // A job's clone takes its turn among the backends of whoever started its pipeline.
  if (!push) {
    if (auto reader = jobReader(srv, r, repo.ID)) {
      serve(base::Env(), *reader);
      return {};
    }
  }

  GitCaller caller = gitUser(srv, r);
  access::Role role;
  if (caller.ok) {
    auto role_of = store::EffectiveRole(*srv.Store, ctx, caller.user.ID, repo.ID);
    if (!role_of)
      return Fail(opError(500, shownAs(role_of.error(), Error::Localised("err.rights"))));
    role = *role_of;
  }

  const std::string signedIn = caller.ok ? std::to_string(caller.user.ID) : "";
  if (push) {
    if (!caller.ok) return Fail(opError(401));
    if (!caller.scopes.RepoWrite()) return Fail(opError(403, Error::Localised("err.apiScope")));
    if (!role.CanWriteCode()) return Fail(opError(403, Error::Localised("err.noWrite")));
  } else if (role.CanRead() || repo.Visibility == "public") {
    if (caller.ok && !caller.scopes.RepoRead()) {
      return Fail(opError(403, Error::Localised("err.apiScope")));
    }
  } else {
    if (!caller.ok) return Fail(opError(401));
    return Fail(opError(403, Error::Localised("err.noRead")));
  }

  if (!push) {
    serve(base::Env(), signedIn);
    return {};
  }

  // The advertisement that opens a push only lists the refs: no ref moves before the push's
  // own request.
  const bool updates = std::string_view(r.Path()).ends_with("/git-receive-pack");
  // No push runs without its protected patterns.
  auto branches = store::ProtectedPatterns(*srv.Store, ctx, repo.ID);
  if (!branches)
    return Fail(opError(500, shownAs(branches.error(), Error::Localised("err.rights"))));
  auto tags = store::ProtectedTagPatterns(*srv.Store, ctx, repo.ID);
  if (!tags) return Fail(opError(500, shownAs(tags.error(), Error::Localised("err.rights"))));
  base::Env env = gitrepo::PushEnv(role.Value(), *branches, *tags, base::Env());
  if (!updates) {
    serve(env, signedIn);
    return {};
  }
  // Nor without the record where its hooks leave the updates it accepted and the ones git
  // applied: what other pushes move meanwhile is theirs to report.
  auto record = pushRecord(srv, repo, caller.user);
  // Answered as the bridge answers a backend that cannot start; the cause goes to the log.
  if (!record) return Fail(opError(500, shownAs(record.error(), Error("Internal Server Error"))));
  record->AddTo(env);
  // From before git may move a ref until the push is queued, reads that act on a push's
  // results count it as landed.
  const std::shared_ptr<void> landing = pushLanding(srv, repo);
  serve(env, signedIn);

  // git may have applied some updates before it failed, so the outcome of the child does not
  // matter here; what its post-receive hook recorded does.
  auto landed = record->Landed();
  if (!landed) {
    if (srv.Log)
      srv.Log->Error("post-receive", {base::ErrAttr(landed.error()), {"path", r.Path()}});
    return {};
  }
  pushLanded(srv, repo, caller.user, *landed);
  return {};
}

}  // namespace

void gitHTTP(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto served = serveGit(srv, w, r);
  if (served) return;
  // The plain-text answer, with the challenge that makes git ask for credentials on 401.
  if (statusOf(served.error()) == 401) return askAuth(w);
  answerStatus(srv, w, r, served.error());
}

}  // namespace wendrix::server
