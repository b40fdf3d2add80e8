// Plain-text reads for CI jobs and scripts.
#include "server/textapi/text_api.h"

#include <charconv>
#include <string>

#include "ci/vars.h"
#include "gitrepo/diff.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/credentials.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/webhooks/enrich.h"
#include "store/job_tokens.h"
#include "store/members.h"
#include "store/merge_requests.h"
#include "store/store.h"
#include "store/token_prefixes.h"
#include "store/tokens.h"

namespace wendrix::server {

namespace {

void refuse(http::ResponseWriter& w, http::Request& r, int status, std::string_view key) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(tr(r, key) + "\n");
}

void writePlain(http::ResponseWriter& w, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(text);
}

// A diff as git gave it, with the git layer's notice where it was cut.
void writeDiff(http::ResponseWriter& w, const gitrepo::DiffText& diff) {
  writePlain(w, diff.cut ? diff.text + std::string(gitrepo::kCutMarker) + "\n" : diff.text);
}

std::optional<std::int64_t> positive(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return std::nullopt;
  return n;
}

bool hexOf(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// A branch name git can take as a revision as it stands.
bool plainRevision(std::string_view name) {
  if (name.empty() || name.starts_with("-") || name.find("..") != std::string_view::npos)
    return false;
  return name.find_first_of(" \t\n~^:?*[\\") == std::string_view::npos;
}

// The repository of the path, or nothing after a 404.
std::optional<store::Repo> pathRepo(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto repo = store::RepoByPath(*srv.Store, r.Context(), r.PathValue("owner"), r.PathValue("repo"));
  if (!repo) {
    http::NotFound(w, r);
    return std::nullopt;
  }
  return *repo;
}

// The bare directory when git can be used; empty otherwise.
std::string gitDir(Server& srv, const store::Repo& repo) {
  return srv.Git.empty() ? "" : repoDir(srv, repo);
}

}  // namespace

bool authorizeRepoRead(Server& srv, http::ResponseWriter& w, http::Request& r,
                       const store::Repo& repo, access::ScopeClass cls) {
  const std::string token = bearerToken(r);
  if (token.empty()) {
    refuse(w, r, 401, "err.tokenAbsent");
    return false;
  }
  const base::Context& ctx = r.Context();
  if (token.size() >= 4 && token.starts_with(store::kJobTokenPrefix)) {
    if (store::RunningJobByToken(*srv.Store, ctx, token, repo.ID)) return true;
    refuse(w, r, 401, "err.tokenBad");
    return false;
  }
  if (token.size() < 3 || !token.starts_with(store::kPersonalTokenPrefix)) {
    refuse(w, r, 401, "err.tokenBad");
    return false;
  }
  auto auth = store::AuthenticateToken(*srv.Store, ctx, token);
  if (!auth) {
    refuse(w, r, 401, "err.tokenBad");
    return false;
  }
  if (!access::StoredScopes(auth->Token.Scopes).Allows(cls)) {
    refuse(w, r, 403, "err.apiScope");
    return false;
  }
  auto role = store::EffectiveRole(*srv.Store, ctx, auth->User.ID, repo.ID);
  if (!role) {
    if (srv.Log) srv.Log->Error("request", {base::ErrAttr(role.error()), {"path", r.Path()}});
    refuse(w, r, 500, "err.rights");
    return false;
  }
  if (role->Rank() > 0 || repo.Visibility == "public") return true;
  refuse(w, r, 403, "err.forbidden");
  return false;
}

void jobLogAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto repo = pathRepo(srv, w, r);
  if (!repo) return;
  if (!authorizeRepoRead(srv, w, r, *repo, access::ScopeClass::kAPIRead)) return;
  auto id = positive(r.PathValue("id"));
  if (!id) return http::NotFound(w, r);
  auto job = store::JobByID(*srv.Store, r.Context(), repo->ID, *id);
  if (!job) return http::NotFound(w, r);
  // The secrets as they are now, so a value added after the job ran is hidden too.
  writePlain(w, ci::Mask(job->Log, maskSecrets(srv, r.Context(), *repo)));
}

void commitDiffAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto repo = pathRepo(srv, w, r);
  if (!repo) return;
  if (!authorizeRepoRead(srv, w, r, *repo, access::ScopeClass::kRepoRead)) return;
  const std::string sha = r.PathValue("sha");
  const std::string dir = gitDir(srv, *repo);
  if (!hexOf(sha, 7, 64) || dir.empty()) return http::NotFound(w, r);
  auto diff = gitrepo::CommitDiff(r.Context(), srv.Git, dir, sha);
  if (!diff) return http::NotFound(w, r);
  writeDiff(w, *diff);
}

void mrDiffAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto repo = pathRepo(srv, w, r);
  if (!repo) return;
  if (!authorizeRepoRead(srv, w, r, *repo, access::ScopeClass::kAPIRead)) return;
  auto number = positive(r.PathValue("number"));
  const std::string dir = gitDir(srv, *repo);
  if (!number || dir.empty()) return http::NotFound(w, r);
  auto mr = store::MergeRequestByNumber(*srv.Store, r.Context(), repo->ID, *number);
  if (!mr || !plainRevision(mr->SourceBranch) || !plainRevision(mr->TargetBranch))
    return http::NotFound(w, r);
  // Full refs, so a tag of the same name never stands in for a branch.
  auto diff = gitrepo::CompareDiff(r.Context(), srv.Git, dir, "refs/heads/" + mr->TargetBranch,
                                   "refs/heads/" + mr->SourceBranch);
  if (!diff) return http::NotFound(w, r);
  writeDiff(w, *diff);
}

}  // namespace wendrix::server
