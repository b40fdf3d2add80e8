// The operations on a scope (a repository or a group): members, CI secrets, approval rules and
// protected patterns; a user's star; the choice of the data disk.
#include <string>

#include "access/roles.h"
#include "base/strings.h"
#include "server/admin/admin_ops.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/secrets.h"
#include "store/stars.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// Gives a failed store call the status 400 and keeps its error; success passes through. The
// operations that set a member, a secret, an approval policy or a new protected pattern return
// through it, while the two that treat a missing entry as success map their failures to 500
// themselves.
Status as400(Status s) {
  if (!s) return Fail(opError(400, s.error()));
  return {};
}

// Drops all trailing slashes, so "/data//" becomes "/data" and "/" becomes empty. The result is a
// view into the caller's text and must not outlive it.
std::string_view trimTrailingSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

Status manageScope(Server& srv, const base::Context& ctx, store::ScopeKind kind, std::int64_t id,
                   const store::User& actor) {
  // The two lookups take their ids in opposite order: scope then user for a group, user then
  // repository for a repository. Swapped ids would look up the role of another user in another
  // scope.
  auto role = kind == store::ScopeKind::kGroup
                  ? store::GroupRole(*srv.Store, ctx, id, actor.ID)
                  : store::EffectiveRole(*srv.Store, ctx, actor.ID, id);
  // The failed read is tested first because role->Rank() needs a value. Rank 3 is refused and rank
  // 4 passes.
  if (!role || role->Rank() < 4) return Fail(forbidden());
  return {};
}

Status opSetMember(Server& srv, const base::Context& ctx, store::ScopeKind kind, std::int64_t id,
                   std::string_view username, const store::User& actor, std::string_view role) {
  TRY(manageScope(srv, ctx, kind, id, actor));
  // The role text is parsed before the store is called, so an unknown role ends in 400 with the
  // membership untouched.
  auto parsed = access::ParseRole(role);
  if (!parsed) return Fail(opError(400, parsed.error()));
  return as400(store::SetMember(*srv.Store, ctx, kind, id, username, parsed->Value()));
}

Result<std::int64_t> opRemoveMember(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                    std::int64_t id, std::string_view username,
                                    const store::User& actor) {
  // The check looks at the actor alone, so a user who is not a maintainer cannot remove even their
  // own membership here.
  TRY(manageScope(srv, ctx, kind, id, actor));
  auto gone = store::RemoveMember(*srv.Store, ctx, kind, id, username);
  if (!gone) return Fail(opError(400, gone.error()));
  return gone;
}

Status opPutSecret(Server& srv, const base::Context& ctx, store::ScopeKind kind, std::int64_t id,
                   std::string_view name, bool is_protected, const store::User& actor,
                   std::string_view value) {
  TRY(manageScope(srv, ctx, kind, id, actor));
  // Only the name is trimmed: " TOKEN " is stored as "TOKEN", while spaces or a final newline in
  // the value are passed on as part of the secret.
  return as400(
      store::PutSecret(*srv.Store, ctx, kind, id, base::TrimView(name), value, is_protected));
}

Status opDeleteSecret(Server& srv, const base::Context& ctx, store::ScopeKind kind, std::int64_t id,
                      std::string_view name, const store::User& actor) {
  TRY(manageScope(srv, ctx, kind, id, actor));
  // A name the scope does not have is already gone; a failure of the database is reported.
  auto done = store::DeleteSecret(*srv.Store, ctx, kind, id, name);
  if (!done && !done.error().Is(store::ErrNotFound)) return Fail(opError(500, done.error()));
  return {};
}

Status opSaveRepoApproval(Server& srv, const base::Context& ctx, store::ApprovalPolicy policy,
                          const store::User& actor, const store::Repo& repo) {
  TRY(manageScope(srv, ctx, store::ScopeKind::kRepo, repo.ID, actor));
  // The effective policy is read, not just the one being saved, because its LockedBy decides
  // whether the repository may have its own. This has to come before SaveApproval, so that a
  // locked repository keeps its stored policy.
  auto applied = store::EffectiveApproval(*srv.Store, ctx, repo);
  if (!applied) return Fail(opError(400, applied.error()));
  if (!applied->LockedBy.empty()) return Fail(opError(400, Error::Localised("appr.locked")));
  // The policy is this function's own copy, so the flag overrides whatever the caller set without
  // changing the caller's object.
  policy.Configured = true;
  return as400(store::SaveApproval(*srv.Store, ctx, store::ScopeKind::kRepo, repo.ID, policy));
}

Status opSaveGroupApproval(Server& srv, const base::Context& ctx, store::ApprovalPolicy policy,
                           const store::User& actor, const store::Group& group) {
  // Unlike the repository's operation, this one tests no lock: the maintainer check is the only
  // condition before the save.
  TRY(manageScope(srv, ctx, store::ScopeKind::kGroup, group.ID, actor));
  policy.Configured = true;
  return as400(store::SaveApproval(*srv.Store, ctx, store::ScopeKind::kGroup, group.ID, policy));
}

Status opProtect(Server& srv, const base::Context& ctx, std::string_view pattern, PatternKind kind,
                 const store::User& actor, const store::Repo& repo) {
  TRY(manageScope(srv, ctx, store::ScopeKind::kRepo, repo.ID, actor));
  return as400(kind == PatternKind::kTag ? store::AddProtectedTag(*srv.Store, ctx, repo.ID, pattern)
                                         : store::AddProtected(*srv.Store, ctx, repo.ID, pattern));
}

Status opUnprotect(Server& srv, const base::Context& ctx, std::string_view pattern,
                   PatternKind kind, const store::User& actor, const store::Repo& repo) {
  TRY(manageScope(srv, ctx, store::ScopeKind::kRepo, repo.ID, actor));
  // Removing a pattern the repository does not have changes nothing and succeeds; a failure of
  // the database is reported rather than shown as done.
  auto done = kind == PatternKind::kTag
                  ? store::RemoveProtectedTag(*srv.Store, ctx, repo.ID, pattern)
                  : store::RemoveProtected(*srv.Store, ctx, repo.ID, pattern);
  if (!done) return Fail(opError(500, done.error()));
  return {};
}

bool samePath(std::string_view a, std::string_view b) {
  // Without this test an empty first path would equal "/", which also trims to nothing. The
  // comparison is of text only; links and ".." are not resolved.
  if (a.empty()) return false;
  return trimTrailingSlashes(a) == trimTrailingSlashes(b);
}

Result<StorageChoice> opSetStorage(Server& srv, std::string_view path) {
  // The choice is saved in the state directory, so without one the call ends before the path is
  // even inspected.
  if (srv.StateDir.empty()) return Fail(opError(500, Error::Localised("err.storageSave")));
  StorageChoice out;
  out.Disk = state::Inspect(path);
  if (!out.Disk.ok()) return Fail(opError(400, *out.Disk.error));
  // The state directory itself is refused as data disk, with or without a trailing slash. The path
  // compared, saved and adopted is the one Inspect returned, not the argument.
  if (samePath(out.Disk.path, srv.StateDir)) {
    return Fail(opError(400, Error::Localised("err.storageSame")));
  }
  // Copied before AdoptStorage runs, since Moved below compares the earlier path with the new one.
  std::string before = srv.StoragePath();
  // Saving comes before adopting: if the write fails, the running server keeps its present path
  // and still agrees with what is saved.
  if (auto written = state::Write(srv.StateDir, out.Disk.path); !written) {
    return Fail(opError(500, written.error()));
  }
  srv.AdoptStorage(out.Disk.path);
  srv.RefreshHooks();
  // A first choice is no move, nor is choosing the same path again: "" to "/a" gives false, "/a"
  // to "/a" false, "/a" to "/b" true.
  out.Moved = !before.empty() && before != out.Disk.path;
  return out;
}

}  // namespace wendrix::server
