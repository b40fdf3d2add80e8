// Approval rules of repositories and groups, and the maintainer counts that the settings
// pages compare them with.
#include "store/approvals.h"

#include <algorithm>
#include <limits>
#include <set>

#include "access/roles.h"
#include "store/core.h"
#include "store/groups.h"
#include "store/members.h"

namespace wendrix::store {

namespace {

// Adds the signed-in members of the scope whose role is exactly "maintainer".
Status addMaintainers(Store& st, const base::Context& ctx, ScopeKind scope_kind,
                      std::int64_t scope_id, std::set<std::int64_t>& ids) {
  auto members = TRY(ListMembers(st, ctx, scope_kind, scope_id));
  for (const Member& m : members) {
    // A pending entry or one without a user id is nobody who can approve yet. The set drops a user
    // that the caller or an earlier scope already added.
    if (!m.Pending && m.UserID != 0 && m.Role.Value() == access::kMaintainer) ids.insert(m.UserID);
  }
  return {};
}

}  // namespace

Result<ApprovalPolicy> GetApproval(Store& st, const base::Context& ctx, ScopeKind kind,
                                   std::int64_t scope_id) {
  auto row = st.QueryRow(ctx,
                         "SELECT configured, maintainer_required, required_count, "
                         "developers_approve FROM approval_rules "
                         "WHERE scope_kind = ? AND scope_id = ?",
                         {ScopeKindText(kind), scope_id});
  if (!row) {
    // No row is the normal state of a scope that never saved rules. Its Configured = false is what
    // makes EffectiveApproval pass over the group; other errors must not look like that.
    if (row.error().Is(ErrNotFound)) return ApprovalPolicy{};
    return Fail(row.error());
  }
  ApprovalPolicy p;
  p.Configured = row->Bool(0);
  p.MaintainerRequired = row->Bool(1);
  // Only rows written by other means hold a count below the minimum (or beyond an int).
  p.RequiredCount = static_cast<int>(
      std::clamp<std::int64_t>(row->Int(2), kMinApprovals, std::numeric_limits<int>::max()));
  p.DevelopersApprove = row->Bool(3);
  return p;
}

Result<int> ApprovalCount(std::int64_t count) {
  // The range is checked on the 64-bit value, before the cast. Narrowed first, 4294967297 would
  // typically turn into 1 and be accepted.
  if (count < kMinApprovals || count > kMaxApprovals) {
    return Fail(Error::Localised("appr.countRange", {kMinApprovals, kMaxApprovals}));
  }
  return static_cast<int>(count);
}

Status SaveApproval(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                    const ApprovalPolicy& policy) {
  // Checked ahead of the statement, so a refused count leaves the stored row as it was.
  const int count = TRY(ApprovalCount(policy.RequiredCount));
  // One row per scope: a second save overwrites the first through the conflict clause, which needs
  // scope_kind and scope_id to be unique together. The literal 1 marks the row as configured
  // whatever the policy says.
  TRY(st.Exec(
      ctx,
      "INSERT INTO approval_rules (scope_kind, scope_id, configured, maintainer_required, "
      "required_count, developers_approve) VALUES (?, ?, 1, ?, ?, ?) "
      "ON CONFLICT (scope_kind, scope_id) DO UPDATE SET configured = 1, "
      "maintainer_required = excluded.maintainer_required, "
      "required_count = excluded.required_count, "
      "developers_approve = excluded.developers_approve",
      {ScopeKindText(kind), scope_id, policy.MaintainerRequired, count, policy.DevelopersApprove}));
  return {};
}

Result<AppliedApproval> EffectiveApproval(Store& st, const base::Context& ctx, const Repo& repo) {
  if (repo.OwnerKind == RepoOwner::kGroup) {
    ApprovalPolicy group = TRY(GetApproval(st, ctx, ScopeKind::kGroup, repo.OwnerID));
    // Configured alone decides, not MaintainerRequired: a group that saved "no approvals needed"
    // still overrides its repositories. With 2 saved on the group and 5 on the repository, 2
    // applies.
    if (group.Configured) {
      Group g = TRY(GroupByID(st, ctx, repo.OwnerID));
      return AppliedApproval{group, g.Path};
    }
  }
  return AppliedApproval{TRY(GetApproval(st, ctx, ScopeKind::kRepo, repo.ID)), ""};
}

Result<int> GroupMaintainerCount(Store& st, const base::Context& ctx, std::int64_t group_id) {
  Group g = TRY(GroupByID(st, ctx, group_id));
  // The owner counts without a member row. With owner 7 and maintainers 7 and 9 the set holds {7,
  // 9}, so the result is 2.
  std::set<std::int64_t> ids{g.OwnerID};
  TRY(addMaintainers(st, ctx, ScopeKind::kGroup, group_id, ids));
  return static_cast<int>(ids.size());
}

Result<int> ProjectMaintainerCount(Store& st, const base::Context& ctx, const Repo& repo) {
  // One set spans the group and the repository, so a person with a role in both counts once. Group
  // owner 4, group maintainers 4 and 6 and repository maintainers 6 and 8 give {4, 6, 8}, so 3.
  std::set<std::int64_t> ids;
  if (repo.OwnerKind == RepoOwner::kUser) ids.insert(repo.OwnerID);
  if (repo.OwnerKind == RepoOwner::kGroup) {
    Group g = TRY(GroupByID(st, ctx, repo.OwnerID));
    ids.insert(g.OwnerID);
    TRY(addMaintainers(st, ctx, ScopeKind::kGroup, repo.OwnerID, ids));
  }
  TRY(addMaintainers(st, ctx, ScopeKind::kRepo, repo.ID, ids));
  return static_cast<int>(ids.size());
}

}  // namespace wendrix::store
