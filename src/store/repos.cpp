// Repositories: creation with their protected default branch and group roles, lookups by id
// and path, the lists behind dashboards and release pages, settings, the push time and
// deletion with every row that names the repository. The bare repository on disk is the
// callers' (gitrepo); these operations touch only the database.
#include "store/repos.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "names/names.h"
#include "store/core.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/repos_internal.h"

namespace wendrix::store {

const std::string_view kRepoColumns =
    "r.id, r.owner_kind, r.owner_id, COALESCE(CASE WHEN r.owner_kind = 'user' "
    "THEN (SELECT username FROM users WHERE id = r.owner_id) "
    "ELSE (SELECT path FROM groups WHERE id = r.owner_id) END, ''), "
    "r.name, r.description, r.default_branch, r.visibility, r.logo_mime, r.created_at, "
    "r.release_visibility, r.pushed_at, r.ci_paused";

Repo scanRepo(const Row& row) {
  Repo r;
  r.ID = row.Int(0);
  r.OwnerKind = row.Text(1) == kKindGroup ? RepoOwner::kGroup : RepoOwner::kUser;
  r.OwnerID = row.Int(2);
  r.OwnerPath = row.Text(3);
  r.Name = row.Text(4);
  r.Description = row.Text(5);
  r.DefaultBranch = row.Text(6);
  r.Visibility = row.Text(7);
  r.LogoMIME = row.Text(8);
  r.CreatedAt = row.Time(9);
  r.ReleaseVisibility = row.Text(10);
  r.PushedAt = row.Time(11);
  r.CIPaused = row.Bool(12);
  return r;
}

std::string Repo::LogoURL() const {
  if (!HasLogo()) return "";
  return "/" + OwnerPath + "/" + Name + "/-/logo";
}

bool Repo::ReleasesPublic() const {
  if (ReleaseVisibility == "public") return true;
  if (ReleaseVisibility == "private") return false;
  return Visibility == "public";
}

void SortReposByPush(std::vector<Repo>& repos) {
  std::stable_sort(repos.begin(), repos.end(), [](const Repo& a, const Repo& b) {
    bool za = base::IsZero(a.PushedAt), zb = base::IsZero(b.PushedAt);
    if (za != zb) return !za;
    if (a.PushedAt != b.PushedAt) return a.PushedAt > b.PushedAt;
    std::string pa = base::ToLower(a.FullPath()), pb = base::ToLower(b.FullPath());
    if (pa != pb) return pa < pb;
    return a.ID < b.ID;
  });
}

namespace {

std::string selectRepos(std::string_view where) {
  return "SELECT " + std::string(kRepoColumns) + " FROM repos r " + std::string(where);
}

// Owner lists: pushed ones first, newest push first, then by name regardless of ASCII case.
constexpr std::string_view kOwnerOrder =
    " ORDER BY r.pushed_at = '', r.pushed_at DESC, r.name COLLATE NOCASE, r.id";

Result<std::vector<Repo>> queryRepos(Store& s, const base::Context& ctx, const std::string& sql,
                                     const Args& args) {
  std::vector<Repo> out;
  TRY(s.Each(ctx, sql, args, [&](const Row& r) -> Status {
    out.push_back(scanRepo(r));
    return {};
  }));
  return out;
}

Result<std::vector<std::int64_t>> queryIDs(Store& s, const base::Context& ctx, std::string_view sql,
                                           const Args& args) {
  std::vector<std::int64_t> out;
  TRY(s.Each(ctx, sql, args, [&](const Row& r) -> Status {
    out.push_back(r.Int(0));
    return {};
  }));
  return out;
}

// The columns a change writes ("name = ?") with their values in the same order, or the
// change's first refusal.
struct ChangeColumns {
  std::vector<std::string> columns;
  Args args;
};

Result<ChangeColumns> changeColumns(const RepoChange& change) {
  ChangeColumns out;
  auto set = [&](std::string column, Value value) {
    out.columns.push_back(std::move(column) + " = ?");
    out.args.push_back(std::move(value));
  };
  if (change.Description) set("description", TRY(detail::cleanDescription(*change.Description)));
  if (change.Visibility) {
    TRY(detail::checkVisibility(*change.Visibility));
    set("visibility", *change.Visibility);
  }
  if (const auto& rv = change.ReleaseVisibility) {
    if (*rv != "inherit" && *rv != "private" && *rv != "public") {
      return Fail(Error::Localised("err.releaseVisibility"));
    }
    set("release_visibility", *rv);
  }
  if (change.CIPaused) set("ci_paused", *change.CIPaused);
  if (const auto& days = change.StaleManualDays) {
    if (*days < -1 || *days > 3650) return Fail(Error::Localised("stale.err.days"));
    set("stale_manual_days", *days);
  }
  if (change.DefaultBranch) {
    std::string b = base::Trim(*change.DefaultBranch);
    if (b.empty()) return Fail(Error::Localised("err.branchMissing"));
    set("default_branch", std::move(b));
  }
  return out;
}

}  // namespace

namespace detail {

Result<Repo> repoByID(Conn& c, const base::Context& ctx, std::int64_t id) {
  auto row = TRY(c.QueryRow(ctx, selectRepos("WHERE r.id = ?"), {id}));
  return scanRepo(row);
}

}  // namespace detail

Result<Repo> CreateRepo(Store& st, const base::Context& ctx, RepoOwner owner_kind,
                        std::int64_t owner_id, std::string_view name, std::string_view description,
                        std::string_view default_branch, std::string_view visibility) {
  TRY(names::ValidRepoName(name));
  std::string desc = TRY(detail::cleanDescription(description));
  TRY(detail::checkVisibility(visibility));
  std::string branch = default_branch.empty() ? "master" : std::string(default_branch);
  // One transaction: a repository never exists without its protected default branch or, in a
  // group, without its members' rows.
  return st.TxValue<Repo>(ctx, [&](Conn& c) -> Result<Repo> {
    if (owner_kind == RepoOwner::kUser) {
      auto user = TRY(c.QueryRow(ctx, "SELECT username FROM users WHERE id = ?", {owner_id}));
      std::string username = user.Text(0);
      auto clash = TRY(c.QueryRow(ctx, "SELECT COUNT(*) FROM groups WHERE path = ?", {username}));
      // The group holds the path: the personal repository could never be reached.
      if (clash.Int(0) > 0) return Fail(Error::Localised("err.userGroupClash", {username}));
    }
    auto ins = c.Exec(ctx,
                      "INSERT INTO repos (owner_kind, owner_id, name, description, default_branch, "
                      "visibility, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {RepoOwnerText(owner_kind), owner_id, name, desc, branch, visibility, now()});
    if (!ins) {
      if (isUniqueViolation(ins.error())) return Fail(Error::Localised("err.repoExists", {name}));
      return Fail(ins.error());
    }
    std::int64_t id = ins->last_insert_id;
    TRY(detail::addPattern(c, ctx, detail::PatternKind::kBranch, id, branch));
    if (owner_kind == RepoOwner::kGroup) TRY(detail::grantDefaultRoles(c, ctx, owner_id, id));
    return detail::repoByID(c, ctx, id);
  });
}

Result<Repo> RepoByID(Store& st, const base::Context& ctx, std::int64_t id) {
  auto lease = TRY(st.Acquire(ctx));
  return detail::repoByID(*lease, ctx, id);
}

Result<Repo> RepoByPath(Store& st, const base::Context& ctx, std::string_view owner_path,
                        std::string_view name) {
  auto row = TRY(st.QueryRow(
      ctx,
      selectRepos("WHERE r.name = ? AND ((r.owner_kind = 'user' AND r.owner_id IN "
                  "(SELECT id FROM users WHERE username = ?)) OR (r.owner_kind = 'group' AND "
                  "r.owner_id IN (SELECT id FROM groups WHERE path = ?))) ORDER BY r.id LIMIT 1"),
      {name, owner_path, owner_path}));
  return scanRepo(row);
}

Result<std::vector<Repo>> ReposByIDs(Store& st, const base::Context& ctx,
                                     const std::vector<std::int64_t>& ids) {
  std::vector<Repo> out;
  if (ids.empty()) return out;
  auto lease = TRY(st.Acquire(ctx));
  out.reserve(ids.size());
  for (std::int64_t id : ids) out.push_back(TRY(detail::repoByID(*lease, ctx, id)));
  return out;
}

Result<std::vector<Repo>> AllRepos(Store& st, const base::Context& ctx) {
  return queryRepos(st, ctx, selectRepos("ORDER BY r.id"), {});
}

Result<std::vector<Repo>> ReposByOwner(Store& st, const base::Context& ctx, std::int64_t user_id) {
  return queryRepos(
      st, ctx,
      selectRepos("WHERE r.owner_kind = 'user' AND r.owner_id = ?") + std::string(kOwnerOrder),
      {user_id});
}

Result<std::vector<Repo>> ReposByGroup(Store& st, const base::Context& ctx, std::int64_t group_id) {
  return queryRepos(
      st, ctx,
      selectRepos("WHERE r.owner_kind = 'group' AND r.owner_id = ?") + std::string(kOwnerOrder),
      {group_id});
}

Result<std::int64_t> CountRepos(Store& st, const base::Context& ctx, RepoOwner owner_kind,
                                std::int64_t owner_id, bool public_only) {
  auto row = TRY(st.QueryRow(ctx,
                             "SELECT COUNT(*) FROM repos WHERE owner_kind = ? AND owner_id = ? AND "
                             "(? = 0 OR visibility = 'public')",
                             {RepoOwnerText(owner_kind), owner_id, public_only}));
  return row.Int(0);
}

Result<std::vector<std::int64_t>> ListRepoIDs(Store& st, const base::Context& ctx,
                                              std::int64_t viewer_id) {
  if (viewer_id == 0) {
    return queryIDs(st, ctx, "SELECT id FROM repos WHERE visibility = 'public' ORDER BY id DESC",
                    {});
  }
  return queryIDs(st, ctx,
                  "SELECT id FROM repos WHERE visibility = 'public' "
                  "OR (owner_kind = 'user' AND owner_id = ?) "
                  "OR (owner_kind = 'group' AND owner_id IN "
                  "(SELECT group_id FROM group_members WHERE user_id = ?)) "
                  "OR id IN (SELECT repo_id FROM repo_members WHERE user_id = ?) "
                  "ORDER BY id DESC",
                  {viewer_id, viewer_id, viewer_id});
}

Result<std::vector<Repo>> ListMaintainedRepos(Store& st, const base::Context& ctx,
                                              std::int64_t user_id) {
  if (user_id == 0) return std::vector<Repo>{};
  // Visible as ListRepoIDs lists them; maintainer as effectiveRole decides: the owner, the
  // owning group's owner or maintainer, or a maintainer row of the repository. A repository
  // of a group that is gone has no role at all.
  return queryRepos(
      st, ctx,
      selectRepos("WHERE (r.visibility = 'public' OR (r.owner_kind = 'user' AND r.owner_id = ?1) "
                  "OR (r.owner_kind = 'group' AND r.owner_id IN "
                  "(SELECT group_id FROM group_members WHERE user_id = ?1)) "
                  "OR r.id IN (SELECT repo_id FROM repo_members WHERE user_id = ?1)) "
                  "AND EXISTS (SELECT 1 FROM users WHERE id = ?1) "
                  "AND (r.owner_kind <> 'group' OR EXISTS (SELECT 1 FROM groups g "
                  "WHERE g.id = r.owner_id)) "
                  "AND ((r.owner_kind = 'user' AND r.owner_id = ?1) "
                  "OR (r.owner_kind = 'group' AND (EXISTS (SELECT 1 FROM groups g "
                  "WHERE g.id = r.owner_id AND "
                  "(CASE WHEN g.owner_id = 0 THEN g.created_by ELSE g.owner_id END) = ?1) "
                  "OR EXISTS (SELECT 1 FROM group_members m WHERE m.group_id = r.owner_id "
                  "AND m.user_id = ?1 AND m.role = 'maintainer'))) "
                  "OR EXISTS (SELECT 1 FROM repo_members m WHERE m.repo_id = r.id "
                  "AND m.user_id = ?1 AND m.role = 'maintainer')) "
                  "ORDER BY r.id DESC"),
      {user_id});
}

Result<std::vector<std::int64_t>> ListReleaseOnlyRepoIDs(Store& st, const base::Context& ctx,
                                                         std::int64_t viewer_id) {
  auto candidates = TRY(queryIDs(st, ctx,
                                 "SELECT id FROM repos WHERE visibility = 'private' AND "
                                 "release_visibility = 'public' ORDER BY id DESC",
                                 {}));
  std::vector<std::int64_t> out;
  for (std::int64_t id : candidates) {
    access::Role role = TRY(EffectiveRole(st, ctx, viewer_id, id));
    if (role.Rank() == 0) out.push_back(id);
  }
  return out;
}

Status UpdateRepo(Store& st, const base::Context& ctx, std::int64_t id,
                  std::string_view description, std::string_view visibility) {
  RepoChange change;
  change.Description = std::string(description);
  change.Visibility = std::string(visibility);
  return ChangeRepo(st, ctx, id, change);
}

Status SetDefaultBranch(Store& st, const base::Context& ctx, std::int64_t id,
                        std::string_view branch) {
  RepoChange change;
  change.DefaultBranch = std::string(branch);
  return ChangeRepo(st, ctx, id, change);
}

Status SetRepoCIPaused(Store& st, const base::Context& ctx, std::int64_t id, bool paused) {
  RepoChange change;
  change.CIPaused = paused;
  return ChangeRepo(st, ctx, id, change);
}

Status SetReleaseVisibility(Store& st, const base::Context& ctx, std::int64_t id,
                            std::string_view value) {
  RepoChange change;
  change.ReleaseVisibility = std::string(value);
  return ChangeRepo(st, ctx, id, change);
}

Status CheckRepoChange(const RepoChange& change) {
  TRY(changeColumns(change));
  return {};
}

Status ChangeRepo(Store& st, const base::Context& ctx, std::int64_t id, const RepoChange& change) {
  ChangeColumns c = TRY(changeColumns(change));
  if (c.columns.empty()) return {};
  c.args.push_back(id);
  TRY(st.Exec(ctx, "UPDATE repos SET " + base::Join(c.columns, ", ") + " WHERE id = ?", c.args));
  return {};
}

Status TouchPushed(Store& st, const base::Context& ctx, std::int64_t id,
                   std::chrono::system_clock::time_point at) {
  std::string t = timeText(at);
  // Stored times share one form, so text order is time order.
  TRY(st.Exec(ctx,
              "UPDATE repos SET pushed_at = ? WHERE id = ? AND (pushed_at = '' OR pushed_at < ?)",
              {t, id, t}));
  return {};
}

Status DeleteRepo(Store& st, const base::Context& ctx, std::int64_t id) {
  return st.Tx(ctx, [&](Conn& c) -> Status {
    // The database hands a deleted row id out again. Rows that the schema's cascades do not
    // reach (they hold the id without a reference) are removed or cleared here, so that a later
    // repository with this id inherits nothing: no issue, no job run, no fork link.
    static constexpr std::string_view kStatements[] = {
        // Forks stay. A fork of a fork becomes a fork of the repository this one was copied
        // from, so that a private origin still keeps it private; the others become ordinary
        // repositories. Merge requests they fed keep their mirror branch, which lies in their
        // own repository.
        "UPDATE repos SET fork_of = (SELECT fork_of FROM repos WHERE id = ?1) "
        "WHERE fork_of = ?1",
        "UPDATE merge_requests SET source_repo_id = 0, source_repo_branch = '' "
        "WHERE source_repo_id = ?1",
        "DELETE FROM pending_members WHERE scope_kind = 'repo' AND scope_id = ?1",
        "DELETE FROM secrets WHERE scope_kind = 'repo' AND scope_id = ?1",
        "DELETE FROM webhooks WHERE scope_kind = 'repo' AND scope_id = ?1",
        "DELETE FROM approval_rules WHERE scope_kind = 'repo' AND scope_id = ?1",
        // CI: job runs are keyed by job id only.
        "DELETE FROM job_runs WHERE job_id IN (SELECT id FROM jobs WHERE repo_id = ?1 OR "
        "pipeline_id IN (SELECT id FROM pipelines WHERE repo_id = ?1))",
        "DELETE FROM jobs WHERE repo_id = ?1",
        // Merge-request rows that also carry the repository id.
        "DELETE FROM mr_events WHERE repo_id = ?1",
        "DELETE FROM reviews WHERE repo_id = ?1",
        // Issues and everything hanging on them.
        "DELETE FROM issue_labels WHERE issue_id IN (SELECT id FROM issues WHERE repo_id = ?1) "
        "OR label_id IN (SELECT id FROM labels WHERE repo_id = ?1)",
        "DELETE FROM issue_assignees WHERE issue_id IN (SELECT id FROM issues WHERE repo_id = ?1)",
        "DELETE FROM issue_notes WHERE repo_id = ?1 OR issue_id IN "
        "(SELECT id FROM issues WHERE repo_id = ?1)",
        "DELETE FROM issue_links WHERE repo_id = ?1 OR a IN (SELECT id FROM issues WHERE "
        "repo_id = ?1) OR b IN (SELECT id FROM issues WHERE repo_id = ?1)",
        "DELETE FROM issues WHERE repo_id = ?1",
        "DELETE FROM labels WHERE repo_id = ?1",
        "DELETE FROM milestones WHERE repo_id = ?1",
        // The rest goes with the row through the schema's cascades: members, patterns, merge
        // requests with their notes, pipelines with jobs, artifacts and job tokens, releases,
        // contributions, stars and commit pushers.
        "DELETE FROM repos WHERE id = ?1",
    };
    for (std::string_view sql : kStatements) TRY(c.Exec(ctx, sql, {id}));
    return {};
  });
}

Status SetLogoMIME(Store& st, const base::Context& ctx, std::string_view kind, std::int64_t id,
                   std::string_view mime) {
  std::string_view sql;
  if (kind == kKindRepo) {
    sql = "UPDATE repos SET logo_mime = ? WHERE id = ?";
  } else if (kind == kKindGroup) {
    sql = "UPDATE groups SET logo_mime = ? WHERE id = ?";
  } else {
    return Fail(Error::Localised("err.scope"));
  }
  TRY(st.Exec(ctx, sql, {mime, id}));
  return {};
}

Result<bool> SlugTaken(Store& st, const base::Context& ctx, std::string_view kind,
                       std::string_view name, RepoOwner owner_kind, std::int64_t owner_id) {
  if (kind == kKindRepo) {
    auto r = TRY(st.QueryRow(
        ctx, "SELECT COUNT(*) FROM repos WHERE owner_kind = ? AND owner_id = ? AND name = ?",
        {RepoOwnerText(owner_kind), owner_id, name}));
    return r.Int(0) > 0;
  }
  if (kind == kKindGroup) {
    // User names and group paths share one name space.
    auto r = TRY(st.QueryRow(ctx,
                             "SELECT (SELECT COUNT(*) FROM users WHERE username = ?) + "
                             "(SELECT COUNT(*) FROM groups WHERE path = ?)",
                             {name, name}));
    return r.Int(0) > 0;
  }
  return true;
}

namespace detail {

Result<std::string> cleanDescription(std::string_view description) {
  std::string desc = base::Trim(description);
  if (base::RuneCount(desc) > kDescriptionMax) return Fail(Error::Localised("err.issueBody"));
  return desc;
}

Status checkVisibility(std::string_view visibility) {
  if (visibility != "public" && visibility != "private") {
    return Fail(Error::Localised("err.visibility"));
  }
  return {};
}

}  // namespace detail

}  // namespace wendrix::store
