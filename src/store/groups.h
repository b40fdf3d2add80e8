// Groups (groups.cpp): a flat name space, shared with user names, that owns repositories and
// has members. Creation, lookups, lists ordered by their latest push, settings, ownership
// transfer, the default roles of a new group repository and deletion of an empty group.
// Roles are stored as the text given; callers pass the canonical value of access::ParseRole.
// Uses store, base and access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/roles.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/kinds.h"

namespace wendrix::store {

class Row;
class Store;

// One groups row: a flat namespace that owns repositories and has members.
struct Group {
  std::int64_t ID = 0;
  std::string Name;  // Display name; never changes after creation.
  std::string Path;  // The first segment of its repositories' paths; never changes.
  std::string Description;
  std::string Visibility;    // "private" or "public".
  access::Role DefaultRole;  // What members get on repositories created in the group.
  std::string LogoMIME;      // Empty when there is no logo.
  std::int64_t CreatedBy = 0;
  std::int64_t OwnerID = 0;  // A stored 0 (rows from before owners existed) reads as CreatedBy.
  base::Time CreatedAt{};

  bool HasLogo() const { return !LogoMIME.empty(); }
  // "/groups/<path>/logo", or empty without a logo.
  std::string LogoURL() const;
};

// The refusal to delete a group that still owns repositories. As an Error its text is "group
// still has N repositories" and its localisable part is "err.groupNotEmpty" with the count, so
// callers can show it as it is or recognise it with From.
struct ErrGroupNotEmpty {
  std::int64_t Repos = 0;

  Error ToError() const;
  static std::optional<ErrGroupNotEmpty> From(const Error& err);
};

// Latest push time per group id (groups without pushed repositories are absent).
using GroupPushMap = std::unordered_map<std::int64_t, base::Time>;

// Groups with pushed repositories first, newest push first, then by lower-cased name; stable.
void SortGroupsByPush(std::vector<Group>& groups, const GroupPushMap& times);

// The columns scanGroup reads, in its order (table alias "g").
extern const std::string_view kGroupColumns;
Group scanGroup(const Row& row);

// The longest display name of a group, in characters after trimming.
inline constexpr std::size_t kGroupNameMax = 200;

// A group owned by the creator, who becomes its maintainer member in the same transaction;
// private unless the visibility says "public". The path is trimmed and lower-cased; an empty
// default role means "developer". "err.groupNeedsName", "err.groupNameLong", "err.groupPath",
// "err.pathUser", "err.pathGroup", the role's error, "err.visibility" unless exactly "public"
// or "private", or "err.issueBody" for a description longer than kDescriptionMax (repos.h)
// characters.
Result<Group> CreateGroup(Store& st, const base::Context& ctx, std::int64_t creator,
                          std::string_view name, std::string_view path,
                          std::string_view description, std::string_view default_role,
                          std::string_view visibility = "private");
Result<Group> GroupByID(Store& st, const base::Context& ctx, std::int64_t id);
// Exact path.
Result<Group> GroupByPath(Store& st, const base::Context& ctx, std::string_view path);
// The groups in which the user has a member row, by path; none for user 0.
Result<std::vector<Group>> ListGroups(Store& st, const base::Context& ctx, std::int64_t user_id);
Result<GroupPushMap> GroupPushTimes(Store& st, const base::Context& ctx);
// Only the owner hands the group to another member, who becomes a maintainer (with the rows
// the group gave); the former owner stays a maintainer.
// "err.ownerSame", "err.ownerOnly", "err.ownerMember".
Status TransferGroupOwner(Store& st, const base::Context& ctx, std::int64_t group_id,
                          std::int64_t acting_id, std::int64_t new_owner_id);
// Refused with ErrGroupNotEmpty while the group owns repositories; otherwise removes the
// group and every row that names it (members, pending members, runner opt-ins, secrets,
// webhooks, approval rules, registration tokens) and revokes its runners. The logo file is
// the caller's.
Status DeleteGroup(Store& st, const base::Context& ctx, std::int64_t id);

// "err.visibility" unless exactly "public" or "private"; the role's error; "err.issueBody" for
// a description longer than kDescriptionMax (repos.h) characters. The rows the default roles
// gave on the group's repositories follow a new default role.
Status UpdateGroup(Store& st, const base::Context& ctx, std::int64_t group_id,
                   std::string_view description, std::string_view visibility,
                   std::string_view default_role);
// Every group member gets a row on the repository, marked as the group's: maintainers
// "maintainer", the others the lower of the group's default role and their own group role.
Status GrantDefaultRoles(Store& st, const base::Context& ctx, std::int64_t group_id,
                         std::int64_t repo_id);

}  // namespace wendrix::store
