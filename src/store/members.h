// Members of repositories and groups (members.cpp), pending grants to names nobody has signed
// in with yet, and the role a user has on a repository or in a group. Uses store, base and
// access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access/roles.h"
#include "base/context.h"
#include "base/error.h"
#include "store/kinds.h"

namespace wendrix::store {

class Store;

// One entry of a member list: a member row, or a pending grant to a name nobody has signed in
// with yet (UserID 0, Pending true).
struct Member {
  std::int64_t UserID = 0;
  std::string Username;
  std::string AvatarURL;
  access::Role Role;
  bool Pending = false;
};

// The user's role on the repository from ownership and member rows alone (no visibility, no
// administrator flag, no pending rows); the empty role means none. User 0 gets the empty
// role without a query; a missing user or repository gives ErrNotFound.
Result<access::Role> EffectiveRole(Store& st, const base::Context& ctx, std::int64_t user_id,
                                   std::int64_t repo_id);
Result<access::Role> GroupRole(Store& st, const base::Context& ctx, std::int64_t group_id,
                               std::int64_t user_id);
// A name nobody has signed in with gets a pending row. The group owner keeps "maintainer" ("err.ownerRole").
Status SetMember(Store& st, const base::Context& ctx, ScopeKind scope_kind,
                 std::int64_t scope_id, std::string_view username, std::string_view role);
Status RemoveMember(Store& st, const base::Context& ctx, ScopeKind scope_kind,
                    std::int64_t scope_id, std::string_view username);
// Members by user name, then pending entries by user name.
Result<std::vector<Member>> ListMembers(Store& st, const base::Context& ctx,
                                        ScopeKind scope_kind, std::int64_t scope_id);

}  // namespace wendrix::store
