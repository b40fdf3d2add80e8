// Merge requests from forks and their mirror branches.
#include "server/mr/fork_mr.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "access/roles.h"
#include "base/strings.h"
#include "gitrepo/merge.h"
#include "http/request.h"
#include "http/response.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/push.h"
#include "server/core/server.h"
#include "server/mr/forks.h"
#include "server/mr/mr_api.h"
#include "server/mr/mr_ops.h"
#include "server/repo/api_guard.h"
#include "server/repo/fork_info.h"
#include "server/repo/gitcache.h"
#include "server/repo/mr_rules.h"
#include "server/repo/repo_guard.h"
#include "store/forks.h"
#include "store/members.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

// The store's reads of one push's fork requests, and each copy into an upstream, take at most
// this long.
constexpr auto kRefreshLimit = std::chrono::seconds(60);

Error forkError(int status, std::string key, base::Args args = {}) {
  return opError(status, Error::Localised(std::move(key), std::move(args)));
}

}  // namespace

std::string mirrorBranch(std::int64_t fork_id, std::string_view branch) {
  return "forks/" + std::to_string(fork_id) + "/" + std::string(branch);
}

bool mayPublishFork(Server& srv, const base::Context& ctx, std::int64_t user_id,
                    std::int64_t fork_id) {
  auto role = store::EffectiveRole(*srv.Store, ctx, user_id, fork_id);
  return role && mayOpenMR(*role);
}

Result<ForkMRMade> opCreateForkMR(Server& srv, const base::Context& ctx, const store::User& actor,
                                  const store::Repo& fork, std::string_view source_in,
                                  std::string_view target_in, std::string_view title,
                                  std::string_view description, bool draft) {
  if (!canReadRepo(srv, ctx, actor.ID, fork)) return Fail(notFound());
  const std::int64_t upstream_id = store::ForkOf(*srv.Store, ctx, fork.ID).value_or(0);
  if (upstream_id == 0) return Fail(forkError(400, "err.notFork"));
  // The request copies the fork's branch into the upstream, where its readers see it: only who
  // may push that branch in the fork may publish it.
  if (!mayPublishFork(srv, ctx, actor.ID, fork.ID)) return Fail(forbidden());
  auto upstream = store::RepoByID(*srv.Store, ctx, upstream_id);
  if (!upstream || !canReadRepo(srv, ctx, actor.ID, *upstream)) {
    return Fail(forkError(403, "err.upstreamNoAccess"));
  }
  auto role = store::EffectiveRole(*srv.Store, ctx, actor.ID, upstream->ID);
  if (!role || !mayOpenMR(*role)) return Fail(forkError(403, "err.upstreamMRRole"));
  const std::string source = base::Trim(source_in);
  std::string target = base::Trim(target_in);
  if (target.empty()) target = upstream->DefaultBranch;
  if (!safeBranchName(source) || !safeBranchName(target)) {
    return Fail(forkError(400, "err.branches"));
  }
  if (branchTip(srv, ctx, fork, source).empty()) {
    return Fail(forkError(404, "err.upstreamBranch", {base::Arg(source)}));
  }
  if (branchTip(srv, ctx, *upstream, target).empty()) {
    return Fail(forkError(404, "err.upstreamBranch", {base::Arg(target)}));
  }
  const std::string mirror = mirrorBranch(fork.ID, source);
  if (auto copied = gitrepo::FetchBranch(ctx, srv.Git, TRY(repoDir(srv, fork)),
                                         TRY(repoDir(srv, *upstream)), source, mirror);
      !copied) {
    // A tag of the mirror's name in the upstream: the mirror is not made beside it.
    const Error::LocalisedPart* why = copied.error().AsLocalised();
    const bool refused = why && (why->key == "err.branchIsTag" || why->key == "err.refsBusy");
    return Fail(opError(refused ? 400 : 500, copied.error()));
  }
  refsChanged(srv, *upstream);
  store::MergeRequest mr =
      TRY(opCreateMR(srv, ctx, actor, *upstream, title, description, mirror, target, draft));
  // Without the record the request still works, as a plain one the fork no longer refreshes.
  (void)store::SetMRForkSource(*srv.Store, ctx, mr.ID, fork.ID, source);
  return ForkMRMade{*upstream, std::move(mr)};
}

void refreshForkMRs(Server& srv, std::string_view branch, const store::Repo& fork,
                    const store::User& pusher) {
  if (srv.Store == nullptr || branch.empty()) return;
  // The push's processing waits for this: a git or a store that hangs holds it no longer.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRefreshLimit);
  auto rows = store::OpenForkMRs(*srv.Store, ctx, fork.ID, branch);
  if (!rows || rows->empty()) return;
  const std::string src = repoDir(srv, fork).value_or("");
  if (src.empty()) return;
  for (const store::ForkMR& row : *rows) {
    // The request publishes the branch on its author's word: once the fork's owner took that
    // right away, the fork's pushes stay in the fork.
    if (!mayPublishFork(srv, ctx, row.AuthorID, fork.ID)) continue;
    auto upstream = store::RepoByID(*srv.Store, ctx, row.UpstreamID);
    if (!upstream || !canReadRepo(srv, ctx, pusher.ID, *upstream)) continue;
    auto placed = repoDir(srv, *upstream);
    if (!placed) continue;
    const std::string& dir = *placed;
    auto [copy, done] = base::WithTimeout(base::Context::Background(), kRefreshLimit);
    Status copied = postReceive(
        srv,
        [&] {
          return gitrepo::FetchBranch(copy, srv.Git, src, dir, std::string(branch), row.Mirror);
        },
        *upstream, pusher);
    done();
    // The mirror stays behind until the fork's next push of the branch.
    if (!copied && srv.Log)
      srv.Log->Warn(
          "fork mirror not refreshed",
          {base::ErrAttr(copied.error()), {"repo", upstream->FullPath()}, {"branch", row.Mirror}});
  }
  cancel();
}

void forkMRPost(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  const std::string back = "/" + g.repo.FullPath() + "/-/merge-requests/new";
  keepDraft(r, "fork-mr", {"source", "target", "title", "description", "draft"});
  auto made =
      opCreateForkMR(srv, r.Context(), g.user, g.repo, r.FormValue("source"), r.FormValue("target"),
                     r.FormValue("title"), r.FormValue("description"), r.FormValue("draft") == "1");
  if (!made) {
    // A refusal, whatever its status (no role upstream, a branch gone meanwhile), goes back to
    // the form with its text and what was typed; only the server's own failures answer with a
    // status page.
    const Error& err = made.error();
    if (err.AsLocalised() && statusOf(err) < 500) {
      return srv.redirect(w, r, back, "", srv.commitProblem(r, &err));
    }
    (void)srv.uiOK(w, r, back, Status(Fail(err)));
    return;
  }
  srv.redirect(
      w, r,
      "/" + made->Upstream.FullPath() + "/-/merge-requests/" + std::to_string(made->MR.Number),
      tr(r, "flash.mrOpened"), "");
}

void apiForkMR(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  auto run = [&]() -> Result<json> {
    auto body = readJSON(r);
    if (!body) return Fail(errJSON());
    const std::string source = TRY(bodyString(*body, "source_branch")).value_or("");
    const std::string target = TRY(bodyString(*body, "target_branch")).value_or("");
    const std::string title = TRY(bodyString(*body, "title")).value_or("");
    const std::string description = TRY(bodyString(*body, "description")).value_or("");
    const bool draft = TRY(bodyBool(*body, "draft")).value_or(false);
    const ForkMRMade made = TRY(opCreateForkMR(srv, r.Context(), apiUser(r), g.Repo, source, target,
                                               title, description, draft));
    json out = mrJSON(srv, made.Upstream, made.MR);
    out["source_project"] = g.Repo.FullPath();
    out["source_project_branch"] = source;
    return out;
  };
  answerJSON(srv, w, r, run(), 201);
}

}  // namespace wendrix::server
