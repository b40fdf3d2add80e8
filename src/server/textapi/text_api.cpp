// Plain-text reads for CI jobs and scripts.
#include "server/textapi/text_api.h"

#include <string>

#include "base/fd.h"
#include "base/log.h"
#include "ci/vars.h"
#include "gitrepo/commit.h"
#include "gitrepo/diff.h"
#include "gitrepo/gate.h"
#include "gitrepo/read.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/answer.h"
#include "server/core/api_door.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/webhooks/enrich.h"
#include "store/ci/job_tokens.h"
#include "store/ci/jobs.h"
#include "store/merge_requests.h"
#include "store/store.h"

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

// A diff as git writes it (at most the git layer's limit, then its notice). git writes it into a
// file without a name in the server's temporary folder and has ended before the answer begins,
// so a client that reads slowly holds that file (at most the limit) and never git with what git
// holds. A failure before git's first byte (an unknown commit, a branch that is gone) answers
// 404; a later one, or a spool that cannot be written, 500.
void sendDiff(Server& srv, http::ResponseWriter& w, http::Request& r, const std::string& dir,
              const Result<gitrepo::DiffRange>& range) {
  if (!range) return http::NotFound(w, r);
  auto fail = [&](const Error& err) {
    if (srv.Log && !r.Context().Done())
      srv.Log->Error("diff", {base::ErrAttr(err), {"path", r.Path()}});
    refuse(w, r, 500, "err.internal");
  };
  auto tmp = gitrepo::TempRoot(srv.StateDir, srv.StoragePath());
  if (!tmp) return fail(tmp.error());
  auto spool = base::OpenUnnamed(*tmp);
  if (!spool) return fail(spool.error());
  off_t size = 0;
  Status spooled;
  auto cut = gitrepo::StreamDiff(r.Context(), srv.Git, dir, *range, gitrepo::kDiffLimit,
                                 [&](std::string_view chunk) -> Status {
                                   spooled = base::WriteAll(spool->get(), chunk);
                                   if (spooled) size += static_cast<off_t>(chunk.size());
                                   return spooled;
                                 });
  if (!spooled) return fail(spooled.error());
  if (!cut) {
    if (cut.error().Is(gitrepo::ErrGitBusy) || r.Context().Done())
      return answerGitRead(srv, w, r, cut.error());
    if (size == 0) return http::NotFound(w, r);
    return fail(cut.error());
  }
  writePlain(w, "");
  std::string buf(64 << 10, '\0');
  for (off_t at = 0; at < size;) {
    auto n = base::ReadAt(spool->get(), buf.data(), buf.size(), at);
    if (!n || *n == 0) {
      // The spool is shorter than what was written to it: the answer must not look whole.
      if (srv.Log)
        srv.Log->Error("diff", {base::ErrAttr(n ? Error("spool ended early") : n.error()),
                                {"path", r.Path()}});
      return w.Abort();
    }
    if (!w.Write(std::string_view(buf.data(), *n))) return;  // The client went away.
    at += static_cast<off_t>(*n);
  }
  if (*cut) (void)w.Write(std::string(gitrepo::kCutMarker) + "\n");
}

// A branch name git can take as a revision as it stands.
bool plainRevision(std::string_view name) {
  if (name.empty() || name.starts_with("-") || name.find("..") != std::string_view::npos)
    return false;
  return name.find_first_of(" \t\n~^:?*[\\") == std::string_view::npos;
}

// The bare directory when git can be used; empty otherwise.
std::string gitDir(Server& srv, const store::Repo& repo) {
  return srv.Git.empty() ? "" : repoDir(srv, repo).value_or("");
}

// Whether the job token is that of a running job (of any repository).
bool runningJob(Server& srv, http::Request& r, const std::string& token) {
  auto job = store::JobByToken(*srv.Store, r.Context(), token);
  return job && job->Status == store::JobStatus::kRunning;
}

}  // namespace

std::optional<store::Repo> readableRepo(Server& srv, http::ResponseWriter& w, http::Request& r,
                                        access::ScopeClass cls) {
  // The caller first: a refused token is answered alike whether the repository exists or not.
  auto caller = callerOf(srv, r);
  if (!caller) {
    if (caller.error().Why == doorReason::kTokenUnread) {
      if (srv.Log)
        srv.Log->Error("request", {base::ErrAttr(caller.error().Cause), {"path", r.Path()}});
      refuse(w, r, 500, "err.rights");
    } else {
      refuse(w, r, 401, "err.tokenBad");
    }
    return std::nullopt;
  }
  switch (caller->Kind) {
    case callerKind::kNobody:
    case callerKind::kSSH:  // The in-process SSH command sends no token here.
      refuse(w, r, 401, "err.tokenAbsent");
      return std::nullopt;
    case callerKind::kForeign:
      refuse(w, r, 401, "err.tokenBad");
      return std::nullopt;
    case callerKind::kPersonal:
      if (!mayUse(*caller, cls)) {
        refuse(w, r, 403, "err.apiScope");
        return std::nullopt;
      }
      break;
    case callerKind::kJob:  // A running job reads its own repository, whatever the class.
      break;
  }
  auto repo = pathRepo(srv, r);
  if (!repo) {
    // The door logged a lookup the store failed.
    if (!repo.error().Cause.Is(store::ErrNotFound)) {
      refuse(w, r, 500, "err.rights");
    } else if (caller->Kind == callerKind::kJob && !runningJob(srv, r, caller->JobToken)) {
      // A job token of no running job is refused alike for every repository.
      refuse(w, r, 401, "err.tokenBad");
    } else {
      http::NotFound(w, r);
    }
    return std::nullopt;
  }
  auto role = repoRole(srv, r, *caller, *repo, "");
  if (role) return std::move(*repo);
  switch (role.error().Why) {
    case doorReason::kJobToken:
      refuse(w, r, 401, "err.tokenBad");
      break;
    case doorReason::kRoleUnread:
      refuse(w, r, 500, "err.rights");
      break;
    default:
      // Nobody learns that a private repository they may not read exists.
      http::NotFound(w, r);
  }
  return std::nullopt;
}

void jobLogAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto repo = readableRepo(srv, w, r, access::ScopeClass::kAPIRead);
  if (!repo) return;
  auto id = idOf(r.PathValue("id"));
  if (!id) return http::NotFound(w, r);
  auto job = store::JobByID(*srv.Store, r.Context(), repo->ID, *id);
  if (!job) return http::NotFound(w, r);
  // The secrets as they are now, so a value added after the job ran is hidden too.
  writePlain(w, ci::Mask(job->Log, maskSecrets(srv, r.Context(), *repo)));
}

void commitDiffAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto repo = readableRepo(srv, w, r, access::ScopeClass::kRepoRead);
  if (!repo) return;
  const std::string dir = gitDir(srv, *repo);
  if (dir.empty()) return http::NotFound(w, r);
  // A commit id, full or abbreviated, and never a branch or tag named like one.
  const std::string sha =
      gitrepo::CommitOfID(r.Context(), srv.Git, dir, r.PathValue("sha")).value_or("");
  if (sha.empty()) return http::NotFound(w, r);
  sendDiff(srv, w, r, dir, gitrepo::CommitRange(r.Context(), srv.Git, dir, sha));
}

void mrDiffAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto repo = readableRepo(srv, w, r, access::ScopeClass::kAPIRead);
  if (!repo) return;
  auto number = idOf(r.PathValue("number"));
  const std::string dir = gitDir(srv, *repo);
  if (!number || dir.empty()) return http::NotFound(w, r);
  auto mr = store::MergeRequestByNumber(*srv.Store, r.Context(), repo->ID, *number);
  if (!mr || !plainRevision(mr->SourceBranch) || !plainRevision(mr->TargetBranch))
    return http::NotFound(w, r);
  // Full refs, so a tag of the same name never stands in for a branch.
  sendDiff(
      srv, w, r, dir,
      gitrepo::CompareRange("refs/heads/" + mr->TargetBranch, "refs/heads/" + mr->SourceBranch));
}

}  // namespace wendrix::server
