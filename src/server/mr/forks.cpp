// Forking, the fork list and the sync from upstream.
#include "server/mr/forks.h"

#include <nlohmann/json.hpp>

#include "access/patterns.h"
#include "access/roles.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "diskusage/diskusage.h"
#include "gitrepo/bare.h"
#include "gitrepo/merge.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "http/request.h"
#include "http/response.h"
#include "server/admin/admin_ops.h"
#include "server/admin/api_projects.h"
#include "server/ci/ci_plan.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/push.h"
#include "server/core/server.h"
#include "server/mr/mr_ops.h"
#include "server/repo/activity.h"
#include "server/repo/api_guard.h"
#include "server/repo/fork_info.h"
#include "server/repo/repo_guard.h"
#include "state/state.h"
#include "store/forks.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/repos.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

// Copies a repository into another namespace as a fork and later fast-forwards a fork's branch
// from its upstream. The two operations, opForkRepo and opSyncUpstream, hold the rules and return
// an error or a result; the form and API handlers check access, read the input, call one of them
// and turn the outcome into a redirect or JSON. The link written by SetForkOf at the end of a fork
// is what ForkOf reads when a sync looks for the upstream. Both operations do their checks before
// they write, and run the git copy or push outside the request's cancellation.
Error syncError(int status, std::string key, base::Args args = {}) {
  return opError(status, Error::Localised(std::move(key), std::move(args)));
}

std::string repoPage(const store::Repo& repo) { return "/" + repo.FullPath(); }

}  // namespace

// With kForkHeadroom at 536,870,912 bytes, an upstream of 1,073,741,824 bytes needs 1,610,612,736
// free: exactly that much passes, one byte less gives the 507.
Status forkDiskCheck(std::optional<std::uint64_t> upstream_size,
                     std::optional<std::uint64_t> free_space) {
  if (!upstream_size || !free_space) return {};
  if (*upstream_size + kForkHeadroom > *free_space) return Fail(syncError(507, "err.forkDisk"));
  return {};
}

// The checks run from cheap to costly, and the row is created only after they pass. The row comes
// before the copy because the target folder is derived from it, so a failure to place or copy the
// folder has to delete the row again.
Result<store::Repo> opForkRepo(Server& srv, const base::Context& ctx, const store::User& actor,
                               const store::Repo& upstream, std::string_view ns,
                               std::string_view name) {
  const std::string storage = srv.StoragePath();
  if (storage.empty()) return Fail(syncError(503, "err.noStorage"));
  // An unreadable upstream answers as not found, which does not tell the actor that it exists.
  if (!canReadRepo(srv, ctx, actor.ID, upstream)) return Fail(notFound());
  // Trim only decides whether the name is blank; a name that is not blank goes to slugKind as
  // typed. A name of two spaces therefore takes the upstream's name.
  const std::string wanted = base::Trim(name).empty() ? upstream.Name : std::string(name);
  auto slug = slugKind("repo", wanted);
  if (!slug) return Fail(opError(400, slug.error()));
  // The owner starts as the actor's account. Kind, id and path must change together, as the group
  // branch below does, since the path serves the duplicate check and the other two the new row.
  store::RepoOwner owner_kind = store::RepoOwner::kUser;
  std::int64_t owner_id = actor.ID;
  std::string owner_path = actor.Username;
  const std::string group_path = base::Trim(ns);
  if (!group_path.empty()) {
    auto group = store::GroupByPath(*srv.Store, ctx, group_path);
    if (!group) return Fail(syncError(404, "err.groupMissing"));
    auto role = store::GroupRole(*srv.Store, ctx, group->ID, actor.ID);
    // A failed role lookup refuses just like a role too low to write code.
    if (!role || !role->CanWriteCode()) return Fail(forbidden());
    owner_kind = store::RepoOwner::kGroup;
    owner_id = group->ID;
    owner_path = group->Path;
  }
  // The comparison uses the slug, since that is the name the row will get, and the owner chosen
  // above. A user and a group can thus each hold a fork of the same name.
  if (store::RepoByPath(*srv.Store, ctx, owner_path, *slug)) {
    return Fail(syncError(409, "err.forkExists", {base::Arg(owner_path + "/" + *slug)}));
  }
  const std::string src = TRY(gitrepo::Dir(storage, upstream.OwnerPath, upstream.Name));
  const state::SizeResult size = state::DirSize(ctx, src);
  auto space = diskusage::Usage(storage);
  // A size that could not be measured completely is passed as unknown rather than as a partial
  // total, so the check is skipped instead of judged on a wrong figure.
  TRY(forkDiskCheck(size.error ? std::nullopt : std::optional<std::uint64_t>(size.total),
                    space ? std::optional<std::uint64_t>(space->free) : std::nullopt));

  // A description stored before descriptions had a limit is copied as far as the limit goes.
  auto repo = store::CreateRepo(*srv.Store, ctx, owner_kind, owner_id, *slug,
                                base::CutRunes(upstream.Description, store::kDescriptionMax),
                                upstream.DefaultBranch, upstream.Visibility);
  if (!repo) return Fail(opError(400, repo.error()));
  auto placed = gitrepo::Dir(storage, repo->OwnerPath, repo->Name);
  // The cleanup uses a background context, so a request cancelled in the meantime does not leave
  // the row behind.
  if (!placed) {
    (void)store::DeleteRepo(*srv.Store, base::Context::Background(), repo->ID);
    return Fail(placed.error());
  }
  const std::string dst = *placed;
  // The copy is not the request's to cancel: a half-made fork is worse than a slow one.
  if (auto copied = gitrepo::Fork(srv.Git, src, dst, srv.HookBin); !copied) {
    (void)store::DeleteRepo(*srv.Store, base::Context::Background(), repo->ID);
    (void)base::RemoveAll(dst);
    return Fail(syncError(500, "err.forkGit", {base::Arg(copied.error().Text())}));
  }
  // The link is written only after the copy has succeeded, so a failed copy leaves no link to
  // undo.
  if (auto linked = store::SetForkOf(*srv.Store, ctx, repo->ID, upstream.ID); !linked) {
    return Fail(opError(500, linked.error()));
  }
  syncRepos(srv, ctx, {repo->ID});
  // The row is read again to return its present state after the steps above. If that read fails,
  // the row from CreateRepo is returned, because the fork itself is finished.
  if (auto fresh = store::RepoByID(*srv.Store, ctx, repo->ID)) return fresh;
  return repo;
}

// Git gives these characters a meaning of their own: a leading dash reads as an option, ".." as a
// range, a colon splits the two sides of a refspec. So "feature/x" passes while "-f", "a..b" and
// "dev:main" do not. Passing says nothing about whether the branch exists; branchTip answers that.
bool safeBranchName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.find("..") != std::string_view::npos)
    return false;
  return name.find_first_of(" ~^:?*[\\") == std::string_view::npos;
}

// Serves either side of a sync, the upstream or the fork. A missing folder, a missing ref and
// output that is not a commit id all come back as empty, so callers can't tell them apart.
std::string branchTip(Server& srv, const base::Context& ctx, const store::Repo& repo,
                      const std::string& branch) {
  const std::string dir = repoDir(srv, repo).value_or("");
  if (dir.empty()) return "";
  // The branch's own ref: git's lookup of a missing one goes on to other refs.
  std::string out = gitrepo::RefID(ctx, srv.Git, dir, gitrepo::BranchRef(branch)).value_or("");
  return shaLike(out) ? out : "";
}

// Nothing is written until the push: role, link, upstream access, visibility, branch name and both
// tips are settled first. The role asked for is the one on the fork, since the fork is what
// changes; on the upstream, reading is enough.
Result<SyncResult> opSyncUpstream(Server& srv, const base::Context& ctx, const store::User& actor,
                                  const store::Repo& fork, std::string_view branch_in) {
  auto role = store::EffectiveRole(*srv.Store, ctx, actor.ID, fork.ID);
  if (!role || !role->CanWriteCode()) return Fail(forbidden());
  // A failed lookup and a repository without a link both become 0 and get the same answer.
  const std::int64_t upstream_id = store::ForkOf(*srv.Store, ctx, fork.ID).value_or(0);
  if (upstream_id == 0) return Fail(syncError(400, "err.notFork"));
  auto upstream = store::RepoByID(*srv.Store, ctx, upstream_id);
  // An upstream that is gone and one the actor may not read are answered alike.
  if (!upstream || !canReadRepo(srv, ctx, actor.ID, *upstream)) {
    return Fail(syncError(403, "err.upstreamNoAccess"));
  }
  // An upstream made private after this fork went public: its branches must not reach the
  // fork's readers. The fork syncs again once it is private too.
  if (fork.Visibility == "public" && upstream->Visibility != "public") {
    return Fail(syncError(409, "err.syncPrivate"));
  }
  SyncResult out;
  out.Branch = base::Trim(branch_in);
  if (out.Branch.empty()) out.Branch = fork.DefaultBranch;
  // The name has to pass here before branchTip and PushBranch hand it to git.
  if (!safeBranchName(out.Branch)) {
    return Fail(syncError(400, "err.upstreamBranch", {base::Arg(out.Branch)}));
  }
  const std::string up_head = branchTip(srv, ctx, *upstream, out.Branch);
  if (up_head.empty()) return Fail(syncError(404, "err.upstreamBranch", {base::Arg(out.Branch)}));
  // Unlike the upstream's tip, this one may be empty: the fork then has no such branch yet, and
  // the sync goes on to push it.
  out.Before = branchTip(srv, ctx, fork, out.Branch);
  // Equal tips end the sync without a push, so neither the hook nor the after-push processing
  // runs. Two empty tips can't match here, as an empty up_head has already returned.
  if (out.Before == up_head) {
    out.After = up_head;
    out.UpToDate = true;
    return out;
  }
  // A failed read of the patterns stops the sync, because the push would otherwise run without the
  // fork's branch protection.
  auto patterns = store::ProtectedPatterns(*srv.Store, ctx, fork.ID);
  if (!patterns) return Fail(opError(400, patterns.error()));
  const std::string fork_dir = TRY(repoDir(srv, fork));
  const std::string upstream_dir = TRY(repoDir(srv, *upstream));
  const base::Env env = gitrepo::PushEnv(role->Value(), *patterns, {});
  // The fork's hook judges the push as the actor's, and the fork's after-push processing
  // follows it as it follows any push.
  Status pushed = postReceive(
      srv,
      [&] {
        // The upstream's folder is the source and the fork's the destination. The background
        // context keeps a closed connection from cutting the push short.
        return gitrepo::PushBranch(base::Context::Background(), srv.Git, upstream_dir, fork_dir,
                                   out.Branch, env);
      },
      fork, actor);
  if (!pushed) {
    // Divergence gets its own 409 so that the user learns the branch name; other refusals pass
    // through with their own text.
    if (pushed.error().Is(gitrepo::ErrNotFastForward)) {
      return Fail(syncError(409, "err.syncNotFF", {base::Arg(out.Branch)}));
    }
    return Fail(opError(400, pushed.error()));
  }
  // The tip is read back rather than taken from up_head, since the upstream may have moved between
  // that read and the push.
  out.After = branchTip(srv, ctx, fork, out.Branch);
  return out;
}

// Read access to the upstream is enough here; the right to write into the chosen namespace is
// checked by opForkRepo.
void forkPost(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  keepDraft(r, "fork", {"namespace", "name"});
  auto fork =
      opForkRepo(srv, r.Context(), g.user, g.repo, r.FormValue("namespace"), r.FormValue("name"));
  // uiOK takes a Status, so only the error is passed on. When it returns false the response is
  // done, and the dereference of the fork below must not be reached.
  if (!srv.uiOK(w, r, repoPage(g.repo), fork ? Status{} : Status(Fail(fork.error())))) return;
  srv.redirect(w, r, repoPage(*fork), tr(r, "flash.forked"), "");
}

void forksPage(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  const base::Context& ctx = r.Context();
  View v = repoView(srv, w, r, g.repo, g.role, tr(r, "fork.listTitle"));
  v.Page = "forks";
  // A visitor who is not signed in counts as user 0, and both the list and the fork details are
  // asked for with that id.
  const std::int64_t viewer = v.User ? v.User->ID : 0;
  tmpl::List list;
  for (const store::Repo& f : visibleForks(srv, ctx, viewer, g.repo)) {
    list.push_back(tmpl::Value(tmpl::Map{{"FullPath", f.FullPath()},
                                         {"Name", f.Name},
                                         {"LogoURL", f.LogoURL()},
                                         {"Visibility", f.Visibility}}));
  }
  v.Set("ForkList", tmpl::Value(std::move(list)));
  const ForkInfo info = forkInfo(srv, ctx, viewer, g.repo);
  v.Set("Fork", tmpl::Value(tmpl::Map{
                    {"IsFork", info.IsFork},
                    {"Upstream", info.Upstream ? info.Upstream->FullPath() : std::string()},
                    {"Forks", info.Forks}}));
  srv.render(w, "forks", std::move(v));
}

// The guard asks for developer because a sync writes to this repository; opSyncUpstream checks the
// role once more, as it also serves the API.
void syncUpstreamPost(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kDeveloper);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  auto done = opSyncUpstream(srv, r.Context(), g.user, g.repo, r.FormValue("branch"));
  if (!srv.uiOK(w, r, repoPage(g.repo), done ? Status{} : Status(Fail(done.error())))) return;
  // The message names the branch from the result, not the form: a blank field shows the default
  // branch that was really synced.
  srv.redirect(w, r, repoPage(g.repo),
               tr(r, done->UpToDate ? "flash.syncUpToDate" : "flash.synced", done->Branch), "");
}

namespace {

// A text member of the body: absent or null is empty; another type is invalid JSON.
Result<std::string> textOf(const json& body, std::string_view key) {
  auto v = TRY(bodyString(body, key));
  return v.value_or("");
}

}  // namespace

// The lambda lets TRY leave early with an error while one answerJSON call writes either outcome.
// An absent name or namespace becomes empty, which opForkRepo reads as the upstream's name and the
// actor's account.
void apiForkProject(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  auto run = [&]() -> Result<json> {
    auto body = readJSON(r);
    if (!body) return Fail(errJSON());
    const std::string ns = TRY(textOf(*body, "namespace"));
    const std::string name = TRY(textOf(*body, "name"));
    const store::Repo fork = TRY(opForkRepo(srv, r.Context(), apiUser(r), g.Repo, ns, name));
    json out = projectJSON(fork);
    // The repository in the path is the upstream, so its path is the origin of the new fork.
    out["forked_from"] = g.Repo.FullPath();
    return out;
  };
  answerJSON(srv, w, r, run(), 201);
}

void apiListForks(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  writeProjects(srv, w, r, visibleForks(srv, r.Context(), apiUser(r).ID, g.Repo));
}

void apiSyncUpstream(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kDeveloper);
  if (!g.OK) return;
  // The record's fields in its own order.
  auto run = [&]() -> Result<std::string> {
    auto body = readJSON(r);
    if (!body) return Fail(errJSON());
    const std::string branch = TRY(textOf(*body, "branch"));
    const SyncResult done = TRY(opSyncUpstream(srv, r.Context(), apiUser(r), g.Repo, branch));
    // ordered_json keeps the order of insertion; plain json would sort the keys and put "after"
    // first. The object is turned into text here, hence the Result of a string and answerJSONText.
    return jsonText(nlohmann::ordered_json{{"branch", done.Branch},
                                           {"before", done.Before},
                                           {"after", done.After},
                                           {"up_to_date", done.UpToDate}});
  };
  answerJSONText(srv, w, r, run());
}

}  // namespace wendrix::server
