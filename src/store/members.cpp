// Members of repositories and groups, pending grants to names nobody has signed in with yet,
// and the role a user has on a repository or in a group.
#include "store/members.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "names/names.h"
#include "store/core.h"
#include "store/repos_internal.h"

namespace wendrix::store {

namespace {

// The role text of a member row, or the empty role when there is none.
Result<access::Role> roleOfRow(Conn& c, const base::Context& ctx, std::string_view sql,
                               std::int64_t scope_id, std::int64_t user_id) {
  auto row = c.QueryRow(ctx, sql, {scope_id, user_id});
  if (!row) {
    if (row.error().Is(ErrNotFound)) return access::Role();
    return Fail(row.error());
  }
  return access::Role(row->Text(0));
}

// The owner of a group, and the user who owns a personal repository, stay its maintainers:
// "err.ownerRole" for a group, "err.repoOwnerRole" for a repository. A missing group is
// ErrNotFound; a repository that is missing, or whose owner cannot be found, passes (the
// insert that follows fails on the reference, or there is no owner to keep).
Status keepOwnerMaintainer(Conn& c, const base::Context& ctx, ScopeKind scope_kind,
                           std::int64_t scope_id, const std::string& name) {
  if (scope_kind == ScopeKind::kGroup) {
    Group g = TRY(detail::groupByID(c, ctx, scope_id));
    auto owner = c.QueryRow(ctx, "SELECT username FROM users WHERE id = ?", {g.OwnerID});
    if (owner && owner->Text(0) == name) return Fail(Error::Localised("err.ownerRole"));
    return {};
  }
  auto owner = c.QueryRow(ctx,
                          "SELECT u.username FROM repos r JOIN users u ON u.id = r.owner_id "
                          "WHERE r.id = ? AND r.owner_kind = 'user'",
                          {scope_id});
  if (owner && owner->Text(0) == name) return Fail(Error::Localised("err.repoOwnerRole"));
  if (!owner && !owner.error().Is(ErrNotFound)) return Fail(owner.error());
  return {};
}

}  // namespace

namespace detail {

Result<access::Role> groupRole(Conn& c, const base::Context& ctx, std::int64_t group_id,
                               std::int64_t user_id) {
  if (user_id == 0) return access::Role();
  Group g = TRY(groupByID(c, ctx, group_id));
  if (g.OwnerID == user_id) return access::Role(access::kMaintainer);
  return roleOfRow(c, ctx, "SELECT role FROM group_members WHERE group_id = ? AND user_id = ?",
                   group_id, user_id);
}

Result<access::Role> effectiveRole(Conn& c, const base::Context& ctx, std::int64_t user_id,
                                   std::int64_t repo_id) {
  if (user_id == 0) return access::Role();
  // A user or repository that is gone is an error, never "no role".
  TRY(c.QueryRow(ctx, "SELECT 1 FROM users WHERE id = ?", {user_id}));
  auto repo =
      TRY(c.QueryRow(ctx, "SELECT owner_kind, owner_id FROM repos WHERE id = ?", {repo_id}));
  std::string owner_kind = repo.Text(0);
  std::int64_t owner_id = repo.Int(1);
  bool owner = owner_kind == kKindUser && owner_id == user_id;
  access::Role group_role;
  if (owner_kind == kKindGroup) group_role = TRY(groupRole(c, ctx, owner_id, user_id));
  access::Role repo_role = TRY(roleOfRow(
      c, ctx, "SELECT role FROM repo_members WHERE repo_id = ? AND user_id = ?", repo_id, user_id));
  // Owners and group maintainers are maintainers whatever a repository row says; otherwise a
  // repository row overrides the group role in both directions.
  if (owner || group_role.Value() == access::kMaintainer) return access::Role(access::kMaintainer);
  if (!repo_role.Value().empty()) return repo_role;
  return group_role;
}

}  // namespace detail

Result<access::Role> EffectiveRole(Store& st, const base::Context& ctx, std::int64_t user_id,
                                   std::int64_t repo_id) {
  if (user_id == 0) return access::Role();  // Anonymous: no connection needed.
  auto lease = TRY(st.Acquire(ctx));
  return detail::effectiveRole(*lease, ctx, user_id, repo_id);
}

Result<access::Role> GroupRole(Store& st, const base::Context& ctx, std::int64_t group_id,
                               std::int64_t user_id) {
  if (user_id == 0) return access::Role();
  auto lease = TRY(st.Acquire(ctx));
  return detail::groupRole(*lease, ctx, group_id, user_id);
}

Status SetMember(Store& st, const base::Context& ctx, ScopeKind scope_kind, std::int64_t scope_id,
                 std::string_view username, std::string_view role) {
  TRY(access::ParseRole(role));
  std::string name = base::ToLower(base::Trim(username));
  TRY(names::ValidUsername(name));
  return st.Tx(ctx, [&](Conn& c) -> Status {
    if (role != access::kMaintainer) TRY(keepOwnerMaintainer(c, ctx, scope_kind, scope_id, name));
    auto user = c.QueryRow(ctx, "SELECT id FROM users WHERE username = ?", {name});
    if (!user) {
      if (!user.error().Is(ErrNotFound)) return Fail(user.error());
      // Nobody has signed in with the name yet: the grant waits for their first sign-in.
      TRY(c.Exec(ctx,
                 "INSERT INTO pending_members (scope_kind, scope_id, username, role) "
                 "VALUES (?, ?, ?, ?) ON CONFLICT (scope_kind, scope_id, username) "
                 "DO UPDATE SET role = excluded.role",
                 {ScopeKindText(scope_kind), scope_id, name, role}));
      return {};
    }
    const std::int64_t user_id = user->Int(0);
    if (scope_kind == ScopeKind::kRepo) {
      // A row set by hand is the member's own, whatever the group's default roles once wrote.
      TRY(c.Exec(ctx,
                 "INSERT INTO repo_members (repo_id, user_id, role, granted) VALUES (?, ?, ?, 0) "
                 "ON CONFLICT (repo_id, user_id) DO UPDATE SET role = excluded.role, granted = 0",
                 {scope_id, user_id, role}));
      return {};
    }
    TRY(c.Exec(ctx,
               "INSERT INTO group_members (group_id, user_id, role) VALUES (?, ?, ?) "
               "ON CONFLICT (group_id, user_id) DO UPDATE SET role = excluded.role",
               {scope_id, user_id, role}));
    return detail::regrant(c, ctx, scope_id, user_id);
  });
}

Result<std::int64_t> RemoveMember(Store& st, const base::Context& ctx, ScopeKind scope_kind,
                                  std::int64_t scope_id, std::string_view username) {
  std::string name = base::ToLower(base::Trim(username));
  return st.TxValue<std::int64_t>(ctx, [&](Conn& c) -> Result<std::int64_t> {
    TRY(c.Exec(ctx,
               "DELETE FROM pending_members WHERE scope_kind = ? AND scope_id = ? AND username = ?",
               {ScopeKindText(scope_kind), scope_id, name}));
    auto user = c.QueryRow(ctx, "SELECT id FROM users WHERE username = ?", {name});
    if (!user) {
      if (user.error().Is(ErrNotFound)) return 0;
      return Fail(user.error());
    }
    std::int64_t user_id = user->Int(0);
    TRY(keepOwnerMaintainer(c, ctx, scope_kind, scope_id, name));
    if (scope_kind != ScopeKind::kGroup) {
      TRY(c.Exec(ctx, "DELETE FROM repo_members WHERE repo_id = ? AND user_id = ?",
                 {scope_id, user_id}));
      return 0;
    }
    TRY(c.Exec(ctx, "DELETE FROM group_members WHERE group_id = ? AND user_id = ?",
               {scope_id, user_id}));
    // The roles the group gave on its repositories go with the membership; rows set by hand
    // stay.
    auto gone = TRY(c.Exec(ctx,
                           "DELETE FROM repo_members WHERE user_id = ? AND granted = 1 AND "
                           "repo_id IN (SELECT id FROM repos WHERE owner_kind = 'group' AND "
                           "owner_id = ?)",
                           {user_id, scope_id}));
    return gone.rows_affected;
  });
}

Result<std::vector<Member>> ListMembers(Store& st, const base::Context& ctx, ScopeKind scope_kind,
                                        std::int64_t scope_id) {
  std::string_view sql =
      scope_kind == ScopeKind::kGroup
          ? "SELECT u.id, u.username, u.avatar_url, m.role FROM group_members m "
            "JOIN users u ON u.id = m.user_id WHERE m.group_id = ? ORDER BY u.username"
          : "SELECT u.id, u.username, u.avatar_url, m.role FROM repo_members m "
            "JOIN users u ON u.id = m.user_id WHERE m.repo_id = ? ORDER BY u.username";
  auto lease = TRY(st.Acquire(ctx));
  std::vector<Member> out;
  TRY(lease->Each(ctx, sql, {scope_id}, [&](const Row& r) -> Status {
    out.push_back(Member{r.Int(0), r.Text(1), r.Text(2), access::Role(r.Text(3)), false});
    return {};
  }));
  TRY(lease->Each(ctx,
                  "SELECT username, role FROM pending_members WHERE scope_kind = ? AND "
                  "scope_id = ? ORDER BY username",
                  {ScopeKindText(scope_kind), scope_id}, [&](const Row& r) -> Status {
                    out.push_back(Member{0, r.Text(0), "", access::Role(r.Text(1)), true});
                    return {};
                  }));
  return out;
}

}  // namespace wendrix::store
