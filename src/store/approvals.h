// Approval rules (approvals.cpp): how many approvals merging needs in a repository or group,
// which rules apply to a repository (its group's, once the group saved any, lock the
// repository's own), and how many distinct maintainers a group or repository has. Uses store,
// base, access and the group, repository and member families.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/kinds.h"
#include "store/repos.h"

namespace wendrix::store {

class Store;

inline constexpr int kMinApprovals = 1;
inline constexpr int kMaxApprovals = 100;

struct ApprovalPolicy {
  bool Configured = false;          // Saved at least once.
  bool MaintainerRequired = false;  // Merging needs approvals at all.
  int RequiredCount = kMinApprovals;
  bool DevelopersApprove = false;  // Developers' approvals count too (maintainers' always do).
};

// The rules that apply to a repository and where they come from.
struct AppliedApproval {
  ApprovalPolicy Policy;
  // The path of the group whose rules apply, which locks the repository's own; empty when
  // the repository's own rules apply.
  std::string LockedBy;
};

// A scope that never saved rules reads as not configured with the defaults. A stored count
// below kMinApprovals reads as kMinApprovals.
Result<ApprovalPolicy> GetApproval(Store& st, const base::Context& ctx, ScopeKind kind,
                                   std::int64_t scope_id);
// A required count as the rules may hold it: kMinApprovals..kMaxApprovals, else "appr.countRange"
// with those two bounds. Nothing clamps a count: what a caller is told was saved is what it sent.
Result<int> ApprovalCount(std::int64_t count);
// Stores the rules as configured (policy.Configured is ignored); a count outside the range is
// refused as ApprovalCount refuses it, and nothing is stored.
Status SaveApproval(Store& st, const base::Context& ctx, ScopeKind kind, std::int64_t scope_id,
                    const ApprovalPolicy& policy);
// The group's configured rules for a repository in a group, else the repository's own.
Result<AppliedApproval> EffectiveApproval(Store& st, const base::Context& ctx, const Repo& repo);
// Distinct users: the group's owner and its signed-in members whose role is exactly
// "maintainer".
Result<int> GroupMaintainerCount(Store& st, const base::Context& ctx, std::int64_t group_id);
// Distinct users: the owning user, or the owning group's owner and maintainers, and the
// repository's own signed-in maintainers.
Result<int> ProjectMaintainerCount(Store& st, const base::Context& ctx, const Repo& repo);

}  // namespace wendrix::store
