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
// A name nobody has signed in with gets a pending row. The group's owner keeps "maintainer"
// in the group ("err.ownerRole"), and the owner of a personal repository on it
// ("err.repoOwnerRole"). A repository row set here is the member's own: the group's default
// roles no longer count it as theirs. The member's rows that the group's default roles gave
// on its repositories follow a new group role, up or down, to what the default roles give for
// it: "maintainer" for a maintainer, else the lower of the default role and the group role.
Status SetMember(Store& st, const base::Context& ctx, ScopeKind scope_kind, std::int64_t scope_id,
                 std::string_view username, std::string_view role);
// Takes the member's row and pending grant away; the owners stay as SetMember keeps them.
// Leaving a group also takes the member's repository rows that the group's default roles
// gave on its repositories, and answers how many went; rows set by hand stay.
Result<std::int64_t> RemoveMember(Store& st, const base::Context& ctx, ScopeKind scope_kind,
                                  std::int64_t scope_id, std::string_view username);
// Members by user name, then pending entries by user name.
Result<std::vector<Member>> ListMembers(Store& st, const base::Context& ctx, ScopeKind scope_kind,
                                        std::int64_t scope_id);

}  // namespace wendrix::store
