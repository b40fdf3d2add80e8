// Stars, a group's settings and logo, the default roles of a new group repository, and whether
// a name for a new repository or group is still free.
#include <string>
#include <vector>

#include "base/strings.h"
#include "store/core.h"
#include "store/repos_internal.h"

namespace wendrix::store {

Status Store::SetStar(const base::Context& ctx, std::int64_t user_id, std::int64_t repo_id,
                      bool star) {
  if (star) {
    // Starring twice keeps the first time.
    TRY(Exec(ctx,
             "INSERT INTO stars (user_id, repo_id, created_at) VALUES (?, ?, ?) "
             "ON CONFLICT (user_id, repo_id) DO NOTHING",
             {user_id, repo_id, now()}));
  } else {
    TRY(Exec(ctx, "DELETE FROM stars WHERE user_id = ? AND repo_id = ?", {user_id, repo_id}));
  }
  return {};
}

Result<StarCounts> Store::StarInfo(const base::Context& ctx, std::int64_t viewer_id,
                                   const std::vector<std::int64_t>& repo_ids) {
  StarCounts out;
  if (repo_ids.empty()) return out;
  auto lease = TRY(Acquire(ctx));
  InClause in = inClause(repo_ids);
  TRY(lease->Each(ctx,
                  "SELECT repo_id, COUNT(*) FROM stars WHERE repo_id IN (" + in.placeholders +
                      ") GROUP BY repo_id",
                  in.args, [&](const Row& r) -> Status {
                    out.Counts[r.Int(0)] = r.Int(1);
                    return {};
                  }));
  if (viewer_id != 0) {
    Args args{viewer_id};
    args.insert(args.end(), in.args.begin(), in.args.end());
    TRY(lease->Each(
        ctx, "SELECT repo_id FROM stars WHERE user_id = ? AND repo_id IN (" + in.placeholders + ")",
        args, [&](const Row& r) -> Status {
          out.Starred[r.Int(0)] = true;
          return {};
        }));
  }
  return out;
}

Status Store::UpdateGroup(const base::Context& ctx, std::int64_t group_id,
                          std::string_view description, std::string_view visibility,
                          std::string_view default_role) {
  TRY(detail::checkVisibility(visibility));
  TRY(access::ParseRole(default_role));
  TRY(Exec(ctx, "UPDATE groups SET description = ?, visibility = ?, default_role = ? WHERE id = ?",
           {base::Trim(description), visibility, default_role, group_id}));
  return {};
}

Status Store::SetLogoMIME(const base::Context& ctx, std::string_view kind, std::int64_t id,
                          std::string_view mime) {
  std::string_view sql;
  if (kind == kKindRepo) {
    sql = "UPDATE repos SET logo_mime = ? WHERE id = ?";
  } else if (kind == kKindGroup) {
    sql = "UPDATE groups SET logo_mime = ? WHERE id = ?";
  } else {
    return Fail(Error::Localised("err.scope"));
  }
  TRY(Exec(ctx, sql, {mime, id}));
  return {};
}

namespace detail {

Status grantDefaultRoles(Conn& c, const base::Context& ctx, std::int64_t group_id,
                         std::int64_t repo_id) {
  Group g = TRY(groupByID(c, ctx, group_id));
  // Read the members first, then write: the caller may hold a transaction on this connection.
  auto members =
      TRY(c.Query(ctx, "SELECT user_id, role FROM group_members WHERE group_id = ?", {group_id}));
  for (const Row& m : members) {
    std::string role =
        m.Text(1) == access::kMaintainer ? std::string(access::kMaintainer) : g.DefaultRole.Value();
    TRY(c.Exec(ctx,
               "INSERT INTO repo_members (repo_id, user_id, role) VALUES (?, ?, ?) "
               "ON CONFLICT (repo_id, user_id) DO UPDATE SET role = excluded.role",
               {repo_id, m.Int(0), role}));
  }
  return {};
}

Status checkVisibility(std::string_view visibility) {
  if (visibility != "public" && visibility != "private") {
    return Fail(Error::Localised("err.visibility"));
  }
  return {};
}

}  // namespace detail

Status Store::GrantDefaultRoles(const base::Context& ctx, std::int64_t group_id,
                                std::int64_t repo_id) {
  auto lease = TRY(Acquire(ctx));
  return detail::grantDefaultRoles(*lease, ctx, group_id, repo_id);
}

Result<bool> Store::SlugTaken(const base::Context& ctx, std::string_view kind,
                              std::string_view name, std::string_view owner_kind,
                              std::int64_t owner_id) {
  if (kind == kKindRepo) {
    auto r = TRY(QueryRow(
        ctx, "SELECT COUNT(*) FROM repos WHERE owner_kind = ? AND owner_id = ? AND name = ?",
        {owner_kind, owner_id, name}));
    return r.Int(0) > 0;
  }
  if (kind == kKindGroup) {
    // User names and group paths share one name space.
    auto r = TRY(QueryRow(ctx,
                          "SELECT (SELECT COUNT(*) FROM users WHERE username = ?) + "
                          "(SELECT COUNT(*) FROM groups WHERE path = ?)",
                          {name, name}));
    return r.Int(0) > 0;
  }
  return true;
}

}  // namespace wendrix::store
