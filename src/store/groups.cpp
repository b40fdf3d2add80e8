// Groups: creation in the name space shared with user names, lookups, lists ordered by their
// latest push, ownership transfer and deletion of an empty group.
#include "store/groups.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "names/names.h"
#include "store/core.h"
#include "store/repos_internal.h"

namespace wendrix::store {

// Stores groups, the member rows that belong to them and the repository roles derived from both.
// Reads that return a group share one column list and one positional scanner, so the two must
// change together. Creation, transfer, settings updates and deletion each run in one transaction,
// and the helpers in detail take its connection so that they join it instead of opening another. A
// member's granted role on a repository is worked out from the group's default role and the
// member's group role, and is recomputed after either of them changes here.
const std::string_view kGroupColumns =
    "g.id, g.name, g.path, g.description, g.visibility, g.default_role, g.logo_mime, "
    "g.created_by, g.owner_id, g.created_at";

// Columns are read by position, so each index must match the place of the column in kGroupColumns:
// g.default_role is the sixth name there and is read at index 5. A column inserted in the middle
// shifts every index after it.
Group scanGroup(const Row& row) {
  Group g;
  g.ID = row.Int(0);
  g.Name = row.Text(1);
  g.Path = row.Text(2);
  g.Description = row.Text(3);
  g.Visibility = row.Text(4);
  g.DefaultRole = access::Role(row.Text(5));
  g.LogoMIME = row.Text(6);
  g.CreatedBy = row.Int(7);
  g.OwnerID = row.Int(8);
  if (g.OwnerID == 0) g.OwnerID = g.CreatedBy;  // Rows from before groups had owners.
  g.CreatedAt = row.Time(9);
  return g;
}

std::string Group::LogoURL() const {
  if (!HasLogo()) return "";
  return "/groups/" + Path + "/logo";
}

Error ErrGroupNotEmpty::ToError() const {
  // "%.0w" keeps the localisable part as the cause without repeating its text.
  return Errorf("group still has %d repositories%.0w", Repos,
                Error::Localised("err.groupNotEmpty", {Repos}));
}

// Recognises the error by its localised key and argument shape, not by its text. A refusal made by
// ToError with Repos = 3 carries the single integer argument 3 and comes back as Repos = 3; a
// different error gives nullopt.
std::optional<ErrGroupNotEmpty> ErrGroupNotEmpty::From(const Error& err) {
  const Error::LocalisedPart* l = err.AsLocalised();
  // The order matters: the null test guards the key, and the size test guards the access to
  // args[0].
  if (!l || l->key != "err.groupNotEmpty" || l->args.size() != 1 || !l->args[0].IsInt()) {
    return std::nullopt;
  }
  return ErrGroupNotEmpty{l->args[0].Int()};
}

// With pushes at 10:00 for group 1 and 12:00 for group 2, and no entry for group 3, the order
// becomes 2, 1, 3. The map needs no entry for every group.
void SortGroupsByPush(std::vector<Group>& groups, const GroupPushMap& times) {
  // A group missing from the map counts as the zero time. Looking it up with find leaves the
  // caller's map as it is.
  auto timeOf = [&](const Group& g) {
    auto it = times.find(g.ID);
    return it == times.end() ? base::Time{} : it->second;
  };
  std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
    base::Time ta = timeOf(a), tb = timeOf(b);
    // Decided before the times are compared, so that groups without a push come last wherever the
    // zero time lies relative to real ones. Two groups without a push fall through to the name.
    if (base::IsZero(ta) != base::IsZero(tb)) return !base::IsZero(ta);
    if (ta != tb) return ta > tb;
    // Lower-cased for the comparison only. "API" and "api" tie here and keep the order in which
    // they came in.
    return base::ToLower(a.Name) < base::ToLower(b.Name);
  });
}

namespace detail {

// Works on the caller's connection, so inside a transaction it sees rows that the transaction has
// just written; CreateGroup reads its own insert back this way.
Result<Group> groupByID(Conn& c, const base::Context& ctx, std::int64_t id) {
  auto row = TRY(c.QueryRow(
      ctx, "SELECT " + std::string(kGroupColumns) + " FROM groups g WHERE g.id = ?", {id}));
  return scanGroup(row);
}

// The answer holds only as long as the caller's transaction, so the insert must follow on the same
// connection. The path is compared as given and must already be trimmed and lower-cased. Users are
// looked up first, so a path taken by a user is reported as err.pathUser.
Status ensurePathFree(Conn& c, const base::Context& ctx, std::string_view path) {
  auto users = TRY(c.QueryRow(ctx, "SELECT COUNT(*) FROM users WHERE username = ?", {path}));
  if (users.Int(0) > 0) return Fail(Error::Localised("err.pathUser", {path}));
  auto groups = TRY(c.QueryRow(ctx, "SELECT COUNT(*) FROM groups WHERE path = ?", {path}));
  if (groups.Int(0) > 0) return Fail(Error::Localised("err.pathGroup", {path}));
  return {};
}

}  // namespace detail

Result<Group> CreateGroup(Store& st, const base::Context& ctx, std::int64_t creator,
                          std::string_view name, std::string_view path,
                          std::string_view description, std::string_view default_role,
                          std::string_view visibility) {
  // Trimmed before the tests: a name of blanks counts as empty, and the length is measured on the
  // text that is stored.
  std::string n = base::Trim(name);
  // " Team-A " becomes "team-a" here, and this one form is then validated, tested for being free
  // and stored.
  std::string p = base::ToLower(base::Trim(path));
  if (n.empty()) return Fail(Error::Localised("err.groupNeedsName"));
  // Counts characters, not bytes: 200 two-byte letters take 400 bytes and still pass.
  if (base::RuneCount(n) > kGroupNameMax) return Fail(Error::Localised("err.groupNameLong"));
  // The fallback is filled in before ParseRole, so the default passes the same check as a role
  // given by the caller.
  std::string role(default_role.empty() ? access::kDeveloper : default_role);
  TRY(access::ParseRole(role));
  TRY(names::ValidGroupPath(p));
  // The checks that need no database run before the transaction, so a refused input never opens
  // one.
  TRY(detail::checkVisibility(visibility));
  std::string desc = TRY(detail::cleanDescription(description));
  // The path test, the group and its owner's membership stand or fall together: a group
  // never exists without its maintainer, and no user name can slip in between.
  return st.TxValue<Group>(ctx, [&](Conn& c) -> Result<Group> {
    TRY(detail::ensurePathFree(c, ctx, p));
    std::string t = now();
    // The creator is bound twice, as created_by and as owner_id. The two start out equal and part
    // only when the group is transferred.
    auto ins = TRY(c.Exec(ctx,
                          "INSERT INTO groups (name, path, description, visibility, default_role, "
                          "created_by, owner_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                          {n, p, desc, visibility, role, creator, creator, t}));
    TRY(c.Exec(ctx,
               "INSERT INTO group_members (group_id, user_id, role) VALUES (?, ?, 'maintainer')",
               {ins.last_insert_id, creator}));
    // Read back inside the transaction, so the caller gets the group as the scanner sees it in
    // later lookups.
    return detail::groupByID(c, ctx, ins.last_insert_id);
  });
}

Result<Group> GroupByID(Store& st, const base::Context& ctx, std::int64_t id) {
  // The lease holds the connection that the helper works on until this function returns.
  auto lease = TRY(st.Acquire(ctx));
  return detail::groupByID(*lease, ctx, id);
}

// The path is neither trimmed nor lower-cased here, while CreateGroup stores it in that normalised
// form.
Result<Group> GroupByPath(Store& st, const base::Context& ctx, std::string_view path) {
  auto row = TRY(st.QueryRow(
      ctx, "SELECT " + std::string(kGroupColumns) + " FROM groups g WHERE g.path = ?", {path}));
  return scanGroup(row);
}

// The upserts on group_members rely on one row per group and user, so the join yields each group
// at most once.
Result<std::vector<Group>> ListGroups(Store& st, const base::Context& ctx, std::int64_t user_id) {
  std::vector<Group> out;
  if (user_id == 0) return out;
  TRY(st.Each(ctx,
              "SELECT " + std::string(kGroupColumns) +
                  " FROM groups g JOIN group_members m ON m.group_id = g.id WHERE m.user_id = ? "
                  "ORDER BY g.path",
              {user_id}, [&](const Row& r) -> Status {
                out.push_back(scanGroup(r));
                return {};
              }));
  return out;
}

// Repositories that were never pushed hold an empty pushed_at and are filtered out. A group with
// only such repositories therefore gets no key, which SortGroupsByPush reads as no push.
Result<GroupPushMap> GroupPushTimes(Store& st, const base::Context& ctx) {
  GroupPushMap out;
  TRY(st.Each(ctx,
              "SELECT owner_id, MAX(pushed_at) FROM repos WHERE owner_kind = 'group' AND "
              "pushed_at != '' GROUP BY owner_id",
              {}, [&](const Row& r) -> Status {
                out[r.Int(0)] = r.Time(1);
                return {};
              }));
  return out;
}

Status TransferGroupOwner(Store& st, const base::Context& ctx, std::int64_t group_id,
                          std::int64_t acting_id, std::int64_t new_owner_id) {
  // Refused before a transaction is opened, since no stored data could make these ids valid.
  if (acting_id == 0 || new_owner_id == 0 || acting_id == new_owner_id) {
    return Fail(Error::Localised("err.ownerSame"));
  }
  // The checks run inside the transaction, so two transfers at once cannot both pass them.
  return st.Tx(ctx, [&](Conn& c) -> Status {
    Group g = TRY(detail::groupByID(c, ctx, group_id));
    // OwnerID comes from scanGroup, so in a row with a stored owner of 0 the creator counts as the
    // owner and can hand the group on.
    if (g.OwnerID != acting_id) return Fail(Error::Localised("err.ownerOnly"));
    // Not wrapped in TRY, because a missing row is an expected answer with its own message, while
    // other errors pass through unchanged.
    auto member = c.QueryRow(ctx, "SELECT 1 FROM group_members WHERE group_id = ? AND user_id = ?",
                             {group_id, new_owner_id});
    if (!member) {
      if (member.error().Is(ErrNotFound)) return Fail(Error::Localised("err.ownerMember"));
      return Fail(member.error());
    }
    TRY(c.Exec(ctx, "UPDATE groups SET owner_id = ? WHERE id = ?", {new_owner_id, group_id}));
    // An upsert, because nothing above proves that the former owner has a member row. The new
    // owner's row was found just before, so a plain update is enough for that one.
    TRY(c.Exec(ctx,
               "INSERT INTO group_members (group_id, user_id, role) VALUES (?, ?, 'maintainer') "
               "ON CONFLICT (group_id, user_id) DO UPDATE SET role = 'maintainer'",
               {group_id, acting_id}));
    TRY(c.Exec(ctx,
               "UPDATE group_members SET role = 'maintainer' WHERE group_id = ? AND user_id = ?",
               {group_id, new_owner_id}));
    // Must come after the role updates, since regrant reads the member's role from the table. If
    // the new owner was a developer, the rows granted by the group now rise to maintainer.
    return detail::regrant(c, ctx, group_id, new_owner_id);
  });
}

Status DeleteGroup(Store& st, const base::Context& ctx, std::int64_t id) {
  return st.Tx(ctx, [&](Conn& c) -> Status {
    // Counted inside the transaction that deletes, so that the answer still holds when the rows
    // go.
    auto count = TRY(c.QueryRow(
        ctx, "SELECT COUNT(*) FROM repos WHERE owner_kind = 'group' AND owner_id = ?", {id}));
    if (count.Int(0) > 0) return Fail(ErrGroupNotEmpty{count.Int(0)}.ToError());
    // Nothing refers to a group through a foreign key that the database would clear, and the
    // id can be handed out again: every row naming this group goes with it, so that a later
    // group with the same id starts clean. Runners stay, revoked, for their history.
    static constexpr std::string_view kStatements[] = {
        "DELETE FROM group_members WHERE group_id = ?",
        "DELETE FROM group_runner_optin WHERE group_id = ?",
        "DELETE FROM pending_members WHERE scope_kind = 'group' AND scope_id = ?",
        "DELETE FROM secrets WHERE scope_kind = 'group' AND scope_id = ?",
        "DELETE FROM webhooks WHERE scope_kind = 'group' AND scope_id = ?",
        "DELETE FROM approval_rules WHERE scope_kind = 'group' AND scope_id = ?",
        "DELETE FROM runner_reg_tokens WHERE owner_kind = 'group' AND owner_id = ?",
        "UPDATE runners SET revoked = 1 WHERE owner_kind = 'group' AND owner_id = ?",
        "DELETE FROM groups WHERE id = ?",
    };
    // Each statement takes exactly one placeholder, the group id, and an added one must do the
    // same. The first failure ends the transaction, so a group is not left half removed.
    for (std::string_view sql : kStatements) TRY(c.Exec(ctx, sql, {id}));
    return {};
  });
}

Status UpdateGroup(Store& st, const base::Context& ctx, std::int64_t group_id,
                   std::string_view description, std::string_view visibility,
                   std::string_view default_role) {
  std::string desc = TRY(detail::cleanDescription(description));
  TRY(detail::checkVisibility(visibility));
  TRY(access::ParseRole(default_role));
  return st.Tx(ctx, [&](Conn& c) -> Status {
    TRY(c.Exec(ctx,
               "UPDATE groups SET description = ?, visibility = ?, default_role = ? WHERE id = ?",
               {desc, visibility, default_role, group_id}));
    // User 0 stands for every member. The call follows the update because regrant reads the new
    // default role from the groups row.
    return detail::regrant(c, ctx, group_id, 0);
  });
}

namespace detail {

// Picks the role of lower rank. With a default of rank 3, a member of rank 2 keeps their own role
// and a non-maintainer of rank 4 gets the default.
access::Role grantedRole(const access::Role& default_role, const access::Role& group_role) {
  // Maintainers are exempt from the cap, so a low default role does not reduce them on the group's
  // repositories.
  if (group_role.Value() == access::kMaintainer) return group_role;
  // The default role says what the group hands out at most: never more than the member holds.
  return group_role.Rank() < default_role.Rank() ? group_role : default_role;
}

// An unknown group fails at the first read, before anything is written. The upsert makes a second
// run with unchanged roles end in the same rows.
Status grantDefaultRoles(Conn& c, const base::Context& ctx, std::int64_t group_id,
                         std::int64_t repo_id) {
  Group g = TRY(groupByID(c, ctx, group_id));
  // Read the members first, then write: the caller may hold a transaction on this connection.
  auto members =
      TRY(c.Query(ctx, "SELECT user_id, role FROM group_members WHERE group_id = ?", {group_id}));
  for (const Row& m : members) {
    const access::Role role = grantedRole(g.DefaultRole, access::Role(m.Text(1)));
    // Marked as the group's, so that leaving the group or a lower group role takes it back.
    TRY(c.Exec(ctx,
               "INSERT INTO repo_members (repo_id, user_id, role, granted) VALUES (?, ?, ?, 1) "
               "ON CONFLICT (repo_id, user_id) DO UPDATE SET role = excluded.role, granted = 1",
               {repo_id, m.Int(0), role.Value()}));
  }
  return {};
}

// Recomputes roles that a group granted; it neither adds nor removes rows. Only rows with granted
// = 1 are selected, so a role marked otherwise stays untouched. A zero id lifts the restriction on
// that side: group 7 with user 0 covers all members of group 7, and group 7 with user 3 only that
// one.
Status regrant(Conn& c, const base::Context& ctx, std::int64_t group_id, std::int64_t user_id) {
  // Read first, then write: the rows are few, and the connection may hold a transaction.
  auto rows = TRY(c.Query(ctx,
                          "SELECT rm.repo_id, rm.user_id, rm.role, gm.role, g.default_role "
                          "FROM repo_members rm "
                          "JOIN repos r ON r.id = rm.repo_id AND r.owner_kind = 'group' "
                          "JOIN groups g ON g.id = r.owner_id "
                          "JOIN group_members gm ON gm.group_id = g.id AND gm.user_id = rm.user_id "
                          "WHERE rm.granted = 1 AND (?1 = 0 OR g.id = ?1) "
                          "AND (?2 = 0 OR rm.user_id = ?2)",
                          {group_id, user_id}));
  for (const Row& r : rows) {
    // Column 4 is the group's default role and column 3 the member's group role, in the order
    // grantedRole expects. Swapped, a default of maintainer would lift every member to maintainer.
    const access::Role want = grantedRole(access::Role(r.Text(4)), access::Role(r.Text(3)));
    // Rows that already hold the wanted role are not written again.
    if (want.Value() == r.Text(2)) continue;
    TRY(c.Exec(ctx, "UPDATE repo_members SET role = ? WHERE repo_id = ? AND user_id = ?",
               {want.Value(), r.Int(0), r.Int(1)}));
  }
  return {};
}

}  // namespace detail

// For callers without a connection of their own; code that already holds one uses the detail
// version.
Status GrantDefaultRoles(Store& st, const base::Context& ctx, std::int64_t group_id,
                         std::int64_t repo_id) {
  auto lease = TRY(st.Acquire(ctx));
  return detail::grantDefaultRoles(*lease, ctx, group_id, repo_id);
}

}  // namespace wendrix::store
