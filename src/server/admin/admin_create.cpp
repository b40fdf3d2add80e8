// Creating, changing, transferring and deleting repositories and groups.
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "access/roles.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "gitrepo/branches.h"
#include "gitrepo/commit.h"
#include "gitrepo/read.h"
#include "names/names.h"
#include "readcache/readcache.h"
#include "runner/folders.h"
#include "server/admin/admin_ops.h"
#include "server/admin/repo_jobs.h"
#include "server/core/errors.h"
#include "server/core/push.h"
#include "server/core/server.h"
#include "server/repo/gitcache.h"
#include "store/ci/job_runs.h"
#include "store/ci/jobs.h"
#include "store/forks.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// Held while a save moves HEAD and writes the row, so that two saves of a default branch never
// leave HEAD at one's branch and the row at the other's.
std::mutex g_defaultBranchMu;

// The actor must be a maintainer of the repository by effective role.
Status repoMaintainer(Server& srv, const base::Context& ctx, const store::User& actor,
                      const store::Repo& repo) {
  auto role = store::EffectiveRole(*srv.Store, ctx, actor.ID, repo.ID);
  if (!role || role->Rank() < 4) return Fail(forbidden());
  return {};
}

// A fork whose upstream still exists and is not public must stay private. An upstream that
// cannot be read for another reason than being gone counts as not public: a passing database
// failure must not open a private repository's copy to everyone.
bool forkMustStayPrivate(Server& srv, const base::Context& ctx, const store::Repo& repo) {
  auto upstream_id = store::ForkOf(*srv.Store, ctx, repo.ID);
  if (!upstream_id) return !upstream_id.error().Is(store::ErrNotFound);
  if (*upstream_id == 0) return false;
  auto upstream = store::RepoByID(*srv.Store, ctx, *upstream_id);
  if (!upstream) return !upstream.error().Is(store::ErrNotFound);
  return upstream->Visibility != "public";
}

void dropCache(Server& srv, std::int64_t repo_id) {
  if (auto cache = ReadCache(srv)) cache->DropRepo(repo_id);
}

// Everything cached under a repository's id, for a repository that is gone: the database hands
// the id to the next repository, which must not be shown the old one's reads or graph.
void forgetRepo(Server& srv, const store::Repo& repo) {
  dropCache(srv, repo.ID);
  dropGraph(srv, repo);
  repoArea(srv).NewGitGen(repo.ID);
}

// The README of a repository made through the API: one commit on its default branch as the
// actor, pushed through the hook with the actor's role and followed by the usual after-push
// processing.
Status initialCommit(Server& srv, const base::Context& ctx, const store::User& actor,
                     const store::Repo& repo, const std::string& dir) {
  auto role = store::EffectiveRole(*srv.Store, ctx, actor.ID, repo.ID);
  if (!role || role->Rank() < 3) return Fail(forbidden());
  auto patterns = TRY(store::ProtectedPatterns(*srv.Store, ctx, repo.ID));
  gitrepo::Scratch scratch =
      TRY(gitrepo::ScratchDir(srv.StateDir, srv.StoragePath(), "api-commit"));
  gitrepo::CommitRequest req;
  req.branch = repo.DefaultBranch;
  req.name = actor.Username;
  req.email = actor.Username + "@" + srv.Cfg.Git.CommitEmailDomain;
  req.message = "Initial commit";
  req.files["README.md"] = "# " + repo.Name + "\n";
  req.role = role->Value();
  req.protected_branches = patterns;
  return postReceive(
      srv, [&] { return gitrepo::CommitChanges(ctx, srv.Git, dir, scratch.path(), req); }, repo,
      actor);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string visibilityOr(std::optional<std::string_view> visibility) {
  return visibility ? std::string(*visibility) : "private";
}

Result<std::string> slugKind(std::string_view kind, std::string_view name) {
  auto slug = names::Slug(kind, name);
  if (!slug) return Fail(Error::Localised("slug.bad"));
  return slug;
}

Result<store::Group> opCreateGroup(Server& srv, const base::Context& ctx, std::string_view name,
                                   std::string_view description, std::string_view default_role,
                                   const store::User& actor,
                                   std::optional<std::string_view> visibility) {
  std::string trimmed = base::Trim(name);
  auto slug = slugKind("group", trimmed);
  if (!slug) return Fail(opError(400, slug.error()));
  std::string role;
  if (!base::TrimView(default_role).empty()) {
    auto parsed = access::ParseRole(default_role);
    if (!parsed) return Fail(opError(400, parsed.error()));
    role = parsed->Value();
  }
  auto group = store::CreateGroup(*srv.Store, ctx, actor.ID, trimmed, *slug, description, role,
                                  visibilityOr(visibility));
  if (!group) return Fail(opError(400, group.error()));
  return group;
}

Status opUpdateGroup(Server& srv, const base::Context& ctx, std::string_view description,
                     std::string_view visibility, std::string_view default_role,
                     const store::User& actor, const store::Group& group) {
  auto role = store::GroupRole(*srv.Store, ctx, group.ID, actor.ID);
  if (!role || role->Rank() < 4) return Fail(forbidden());
  std::string new_role = group.DefaultRole.Value();
  if (!base::TrimView(default_role).empty()) {
    auto parsed = access::ParseRole(default_role);
    if (!parsed) return Fail(opError(400, parsed.error()));
    new_role = parsed->Value();
  }
  auto updated = store::UpdateGroup(*srv.Store, ctx, group.ID, description, visibility, new_role);
  if (!updated) return Fail(opError(400, updated.error()));
  return {};
}

Status opTransferGroup(Server& srv, const base::Context& ctx, std::string_view new_owner,
                       std::string_view confirm, const store::User& actor,
                       const store::Group& group) {
  if (actor.ID == 0 || actor.ID != group.OwnerID) {
    return Fail(opError(403, Error::Localised("err.ownerOnly")));
  }
  std::string name = base::ToLower(base::TrimView(new_owner));
  if (name.empty() || confirm != name) {
    return Fail(opError(400, Error::Localised("err.ownerConfirm")));
  }
  auto user = store::UserByUsername(*srv.Store, ctx, name);
  if (!user) return Fail(opError(400, Error::Localised("err.ownerMember")));
  auto moved = store::TransferGroupOwner(*srv.Store, ctx, group.ID, actor.ID, user->ID);
  if (!moved) return Fail(opError(400, moved.error()));
  return {};
}

Result<store::Repo> opCreateRepo(Server& srv, const base::Context& ctx, std::string_view name,
                                 std::string_view description, std::string_view group_path,
                                 const store::User& actor,
                                 std::optional<std::string_view> visibility, Readme readme) {
  std::string storage = srv.StoragePath();
  if (storage.empty()) return Fail(opError(503, Error::Localised("err.noStorage")));
  auto slug = slugKind("repo", name);
  if (!slug) return Fail(opError(400, slug.error()));

  store::RepoOwner owner_kind = store::RepoOwner::kUser;
  std::int64_t owner_id = actor.ID;
  if (!group_path.empty()) {
    auto group = store::GroupByPath(*srv.Store, ctx, group_path);
    if (!group) {
      if (group.error().Is(store::ErrNotFound)) {
        return Fail(opError(404, Error::Localised("err.groupMissing")));
      }
      return Fail(forbidden());
    }
    auto role = store::GroupRole(*srv.Store, ctx, group->ID, actor.ID);
    if (!role || role->Rank() < 4) return Fail(forbidden());
    owner_kind = store::RepoOwner::kGroup;
    owner_id = group->ID;
  }

  auto repo = store::CreateRepo(*srv.Store, ctx, owner_kind, owner_id, *slug, description,
                                srv.Cfg.Git.DefaultBranch, visibilityOr(visibility));
  if (!repo) return Fail(opError(400, repo.error()));

  auto placed = gitrepo::Dir(storage, repo->OwnerPath, repo->Name);
  if (!placed) {
    (void)store::DeleteRepo(*srv.Store, ctx, repo->ID);
    return Fail(placed.error());
  }
  const std::string dir = *placed;
  // Whatever git leaves of a failed start is removed, unless the folder was there before.
  bool was_there = exists(dir);
  if (auto made = gitrepo::Init(srv.Git, dir, repo->DefaultBranch, srv.HookBin); !made) {
    (void)store::DeleteRepo(*srv.Store, ctx, repo->ID);
    if (!was_there) (void)base::RemoveAll(dir);
    return Fail(opError(500, Error::Localised("err.gitInit", {base::Arg(made.error().Text())})));
  }
  if (readme == Readme::kInitialCommit) {
    if (auto done = initialCommit(srv, ctx, actor, *repo, dir); !done) {
      (void)store::DeleteRepo(*srv.Store, ctx, repo->ID);
      (void)base::RemoveAll(dir);
      forgetRepo(srv, *repo);
      return Fail(done.error());
    }
  }
  // The push time the README commit may have set.
  if (auto fresh = store::RepoByID(*srv.Store, ctx, repo->ID)) return fresh;
  return repo;
}

Status opSaveRepoSettings(Server& srv, const base::Context& ctx, store::RepoChange change,
                          const store::User& actor, const store::Repo& repo) {
  TRY(repoMaintainer(srv, ctx, actor, repo));
  // Every field is judged before anything is stored: a refused one leaves the repository as it
  // was, visibility and description included.
  if (auto checked = store::CheckRepoChange(change); !checked) {
    return Fail(opError(400, checked.error()));
  }
  if (change.Visibility == "public" && forkMustStayPrivate(srv, ctx, repo)) {
    return Fail(opError(400, Error::Localised("err.forkPrivate")));
  }
  std::string dir;  // Set when HEAD moves to another branch.
  if (change.DefaultBranch) {
    std::string name = base::Trim(*change.DefaultBranch);
    if (auto valid = names::ValidBranch(name); !valid) return Fail(opError(400, valid.error()));
    if (name == repo.DefaultBranch) {
      change.DefaultBranch.reset();
    } else {
      dir = TRY(repoDir(srv, repo));
      if (dir.empty()) return Fail(opError(503, Error::Localised("err.noStorage")));
      if (!gitrepo::HasBranch(ctx, srv.Git, dir, name)) {
        return Fail(opError(400, Error::Localised("err.branchMissing")));
      }
      change.DefaultBranch = name;
    }
  }
  std::unique_lock<std::mutex> moving;
  if (!dir.empty()) {
    moving = std::unique_lock(g_defaultBranchMu);
    TRY(gitrepo::SetHEAD(ctx, srv.Git, dir, *change.DefaultBranch));
  }
  if (auto done = store::ChangeRepo(*srv.Store, ctx, repo.ID, change); !done) {
    // HEAD follows the stored default branch, so it goes back with the row.
    if (!dir.empty()) (void)gitrepo::SetHEAD(ctx, srv.Git, dir, repo.DefaultBranch);
    return Fail(opError(400, done.error()));
  }
  if (change.Visibility && *change.Visibility != repo.Visibility) dropCache(srv, repo.ID);
  // HEAD is a ref: what was read for it goes with it.
  if (!dir.empty()) refsChanged(srv, repo);
  return {};
}

Status opUpdateRepo(Server& srv, const base::Context& ctx, std::string_view description,
                    std::string_view visibility, const store::User& actor,
                    const store::Repo& repo) {
  store::RepoChange change;
  change.Description = std::string(description);
  change.Visibility = std::string(visibility);
  return opSaveRepoSettings(srv, ctx, std::move(change), actor, repo);
}

Status opSetDefaultBranch(Server& srv, const base::Context& ctx, std::string_view branch,
                          const store::User& actor, const store::Repo& repo) {
  store::RepoChange change;
  change.DefaultBranch = std::string(branch);
  return opSaveRepoSettings(srv, ctx, std::move(change), actor, repo);
}

Status opSetRepoCIPaused(Server& srv, const base::Context& ctx, bool paused,
                         const store::User& actor, const store::Repo& repo) {
  store::RepoChange change;
  change.CIPaused = paused;
  return opSaveRepoSettings(srv, ctx, std::move(change), actor, repo);
}

Status opSetReleaseVisibility(Server& srv, const base::Context& ctx, std::string_view value,
                              const store::User& actor, const store::Repo& repo) {
  store::RepoChange change;
  change.ReleaseVisibility = std::string(value);
  return opSaveRepoSettings(srv, ctx, std::move(change), actor, repo);
}

RepoJobs& repoJobs(Server& srv) { return srv.area<RepoJobs>(); }

Status opDeleteRepo(Server& srv, const base::Context& ctx, std::string_view confirm, Force force,
                    const store::User& actor, const store::Repo& repo) {
  TRY(repoMaintainer(srv, ctx, actor, repo));
  if (confirm != repo.Name) return Fail(opError(400, Error::Localised("err.confirmDelete")));
  if (force != Force::kYes) {
    auto running = store::RunningProtectedJobs(*srv.Store, ctx, repo.ID);
    if (running && !running->empty()) {
      std::vector<std::string> quoted;
      for (const store::Job& job : *running) quoted.push_back(base::Quote(job.Name));
      return Fail(opError(
          409, Error::Localised("err.dniRepoDelete", {base::Arg(base::Join(quoted, ", "))})));
    }
  }
  // Its jobs first: none is taken up any more, the running ones stop and free their places, and
  // nothing of theirs is written once their rows are gone.
  auto held = store::WithdrawRepoJobs(*srv.Store, ctx, repo.ID);
  if (!held) return Fail(opError(400, held.error()));
  if (const RepoJobs& jobs = repoJobs(srv); jobs.Stop) jobs.Stop(repo.ID, *held);
  if (auto done = store::DeleteRepo(*srv.Store, ctx, repo.ID); !done) {
    return Fail(opError(400, done.error()));
  }
  // The work queued after its pushes goes, before its folder does.
  forgetRefs(srv, repo);
  if (std::string dir = repoDir(srv, repo).value_or(""); !dir.empty()) (void)base::RemoveAll(dir);
  // Its CI caches and its jobs' artifacts go too: a later repository may get the same id.
  if (std::string storage = srv.StoragePath(); !storage.empty()) {
    if (auto removed = runner::RemoveRepoCI(*srv.Store, ctx, storage, repo.ID); !removed && srv.Log)
      srv.Log->Error("repo delete ci", {base::ErrAttr(removed.error()), {"repo", repo.FullPath()}});
  }
  forgetRepo(srv, repo);
  return {};
}

Status opDeleteGroup(Server& srv, const base::Context& ctx, std::string_view confirm,
                     const store::User& actor, const store::Group& group) {
  TRY(manageScope(srv, ctx, store::ScopeKind::kGroup, group.ID, actor));
  std::string typed = base::Trim(confirm);
  if (typed.empty() || (typed != group.Name && typed != group.Path)) {
    return Fail(opError(400, Error::Localised("err.confirmGroupDelete")));
  }
  if (auto done = store::DeleteGroup(*srv.Store, ctx, group.ID); !done) {
    if (auto full = store::ErrGroupNotEmpty::From(done.error())) {
      return Fail(opError(409, Error::Localised("err.groupNotEmpty", {base::Arg(full->Repos)})));
    }
    return Fail(opError(500, done.error()));
  }
  return {};
}

}  // namespace wendrix::server
