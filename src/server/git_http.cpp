// The git routes: who the caller is (a personal access token as Basic password or bearer
// token, a runner token, a job token, or nobody), what the caller may do on the repository,
// and the hand-over to git's http-backend. A push carries the pusher's role and the protected
// patterns to the pre-receive hook, and the refs read before and after it decide whether the
// after-push processing runs.
#include "server/git_http.h"

#include <string>
#include <unordered_map>

#include "access/roles.h"
#include "access/scopes.h"
#include "base/base64.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "gitrepo/read.h"
#include "http/request.h"
#include "http/response.h"
#include "server/errors.h"
#include "server/server.h"
#include "store/job_tokens.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/repos.h"
#include "store/runners.h"
#include "store/store.h"
#include "store/tokens.h"

namespace wendrix::server {

namespace {

constexpr std::string_view kPersonalPrefix = "wx_";
constexpr std::string_view kRunnerPrefix = "wxr_";
constexpr std::string_view kJobPrefix = "wxj_";
constexpr std::string_view kAuthText = "aanmelden met een toegangstoken als wachtwoord";

// The text after "scheme " of an Authorization header whose scheme matches in any letter case.
std::optional<std::string_view> authParam(std::string_view header, std::string_view scheme) {
  if (header.size() <= scheme.size() || header[scheme.size()] != ' ') return std::nullopt;
  if (!base::EqualFold(header.substr(0, scheme.size()), scheme)) return std::nullopt;
  return header.substr(scheme.size() + 1);
}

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

using RefMap = std::unordered_map<std::string, std::string>;

}  // namespace

std::optional<std::string> basicPassword(const http::Request& r) {
  std::string header = r.Header().Get("Authorization");
  auto param = authParam(header, "Basic");
  if (!param) return std::nullopt;
  auto decoded = base::Base64Decode(base::TrimView(*param));
  if (!decoded) return std::nullopt;
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

std::string bearerToken(const http::Request& r) {
  std::string header = r.Header().Get("Authorization");
  auto param = authParam(header, "bearer");
  return param ? base::Trim(*param) : "";
}

std::string tokenFrom(const http::Request& r) {
  if (std::string t = base::Trim(r.Header().Get("PRIVATE-TOKEN")); !t.empty()) return t;
  if (std::string t = bearerToken(r); !t.empty()) return t;
  return basicPassword(r).value_or("");
}

void Server::askAuth(http::ResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", "Basic realm=\"Wendrix\"");
  http::WriteError(w, kAuthText, 401);
}

GitCaller Server::gitUser(http::Request& r) {
  // Only the password of Basic authentication counts; the user name may be anything.
  std::string token = basicPassword(r).value_or("");
  if (token.empty()) token = bearerToken(r);
  if (!token.starts_with(kPersonalPrefix)) return {};
  auto auth = store::AuthenticateToken(*Store, r.Context(), token);
  if (!auth) return {};
  return GitCaller{access::StoredScopes(auth->Token.Scopes), std::move(auth->User), true};
}

bool Server::runnerMayClone(http::Request& r, std::int64_t repo_id) {
  std::string token = bearerToken(r);
  if (!token.starts_with(kRunnerPrefix)) return false;
  auto runner = store::RunnerByToken(*Store, r.Context(), token);
  return runner && store::RunnerRunsRepo(*Store, r.Context(), runner->ID, repo_id);
}

bool Server::jobMayRead(http::Request& r, std::int64_t repo_id) {
  std::string token = tokenFrom(r);
  if (!token.starts_with(kJobPrefix)) return false;
  return store::RunningJobByToken(*Store, r.Context(), token, repo_id).has_value();
}

void Server::gitHTTP(http::ResponseWriter& w, http::Request& r) {
  std::string storage = StoragePath();
  if (storage.empty()) {
    http::WriteError(w, noStorageText(r), 503);
    return;
  }
  std::string owner = r.PathValue("owner");
  std::string seg = r.PathValue("repo");
  if (seg.size() <= 3 || !seg.ends_with(".git")) {
    http::NotFound(w, r);
    return;
  }
  const base::Context& ctx = r.Context();
  auto repo = store::RepoByPath(*Store, ctx, owner, seg.substr(0, seg.size() - 4));
  if (!repo) {
    http::NotFound(w, r);
    return;
  }
  bool push = isPush(r);
  const std::string root = storage + "/repos";
  const std::string info = pathInfo(r, owner, seg);
  // Packs have no size limit of ours; they stream through.
  r.SetBodyLimit(http::kNoLimit);
  auto serve = [&](const base::Env& extra) {
    if (auto served = ServeSmartHTTP(w, r, Git, root, info, extra); !served && Log)
      Log->Error("git http", {base::ErrAttr(served.error()), {"path", r.Path()}});
  };

  if (!push && (runnerMayClone(r, repo->ID) || jobMayRead(r, repo->ID))) {
    serve(base::Env());
    return;
  }

  GitCaller caller = gitUser(r);
  access::Role role;
  if (caller.ok) {
    auto found = store::EffectiveRole(*Store, ctx, caller.user.ID, repo->ID);
    if (!found) {
      http::WriteError(w, tr(r, "err.rights"), 500);
      return;
    }
    role = *found;
  }

  if (push) {
    if (!caller.ok) {
      askAuth(w);
      return;
    }
    if (!caller.scopes.RepoWrite()) {
      http::WriteError(w, tr(r, "err.apiScope"), 403);
      return;
    }
    if (!role.CanWriteCode()) {
      http::WriteError(w, tr(r, "err.noWrite"), 403);
      return;
    }
  } else if (role.CanRead() || repo->Visibility == "public") {
    if (caller.ok && !caller.scopes.RepoRead()) {
      http::WriteError(w, tr(r, "err.apiScope"), 403);
      return;
    }
  } else {
    if (!caller.ok) {
      askAuth(w);
    } else {
      http::WriteError(w, tr(r, "err.noRead"), 403);
    }
    return;
  }

  if (!push) {
    serve(base::Env());
    return;
  }

  const std::string dir = gitrepo::Dir(storage, repo->OwnerPath, repo->Name);
  // A failed read counts as no refs: every ref the push leaves then counts as changed.
  RefMap before = gitrepo::Refs(ctx, Git, dir).value_or(RefMap{});
  auto branches = store::ProtectedPatterns(*Store, ctx, repo->ID);
  auto tags = store::ProtectedTagPatterns(*Store, ctx, repo->ID);
  if (!branches || !tags) {
    // No push runs without its protected patterns.
    http::WriteError(w, tr(r, "err.rights"), 500);
    return;
  }
  serve(gitrepo::PushEnv(role.Value(), *branches, *tags, base::Env()));

  // git may have moved refs before it failed, so the outcome of the child does not matter
  // here; the refs do. The client is gone or done, so the reads do not use its context.
  auto after = gitrepo::Refs(base::Context::Background(), Git, dir);
  if (!after) {
    if (Log) Log->Error("post-receive", {base::ErrAttr(after.error()), {"path", r.Path()}});
    return;
  }
  if (*after != before) AfterPush(*repo, caller.user, before, *after);
}

}  // namespace wendrix::server
