// Statement helpers shared by the group, repository, pattern and member sources. Each runs on
// a connection the caller holds, so an operation can use them inside its own transaction.
// Not for other modules.
#pragma once

#include <cstdint>
#include <string_view>

#include "access/roles.h"
#include "base/context.h"
#include "base/error.h"
#include "store/groups.h"
#include "store/repos.h"
#include "store/store.h"

namespace wendrix::store::detail {

Result<Group> groupByID(Conn& c, const base::Context& ctx, std::int64_t id);
Result<Repo> repoByID(Conn& c, const base::Context& ctx, std::int64_t id);

// The name-space test of a new group path: "err.pathUser" when a user has the name,
// "err.pathGroup" when a group has the path.
Status ensurePathFree(Conn& c, const base::Context& ctx, std::string_view path);

enum class PatternKind { kBranch, kTag };
Status addPattern(Conn& c, const base::Context& ctx, PatternKind kind, std::int64_t repo_id,
                  std::string_view pattern);

// What a group's default roles give a member with that group role on the group's
// repositories: "maintainer" to its maintainers, the lower of the default role and their own
// group role to the others.
access::Role grantedRole(const access::Role& default_role, const access::Role& group_role);
Status grantDefaultRoles(Conn& c, const base::Context& ctx, std::int64_t group_id,
                         std::int64_t repo_id);
// Brings the rows the default roles gave (granted) on the group's repositories to what they
// give now, for one member or, with user 0, for every member; with group 0 in every group.
// Rows set by hand, and granted rows of users no longer in the group, stay.
Status regrant(Conn& c, const base::Context& ctx, std::int64_t group_id, std::int64_t user_id);

Result<access::Role> groupRole(Conn& c, const base::Context& ctx, std::int64_t group_id,
                               std::int64_t user_id);
Result<access::Role> effectiveRole(Conn& c, const base::Context& ctx, std::int64_t user_id,
                                   std::int64_t repo_id);

// "err.visibility" unless the text is exactly "public" or "private".
Status checkVisibility(std::string_view visibility);
// A repository's or group's description trimmed, or "err.issueBody" when it is longer than
// kDescriptionMax characters.
Result<std::string> cleanDescription(std::string_view description);

}  // namespace wendrix::store::detail
