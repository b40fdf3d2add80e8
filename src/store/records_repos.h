// Records of groups, repositories and memberships, with the value operations that need no
// database, the two push-time orderings, and the row readers that every lookup and list of
// them shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/roles.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Row;

// Owner kinds of repositories and scope kinds of members, pending members, CI secrets,
// webhooks and approval rules.
inline constexpr std::string_view kKindUser = "user";
inline constexpr std::string_view kKindGroup = "group";
inline constexpr std::string_view kKindRepo = "repo";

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

// One repos row, with the owner's path resolved.
struct Repo {
  std::int64_t ID = 0;
  std::string OwnerKind;  // "user" or "group".
  std::int64_t OwnerID = 0;
  std::string OwnerPath;  // User name or group path; empty when the owner row is gone.
  std::string Name;
  std::string Description;
  std::string DefaultBranch;
  std::string Visibility;  // "public" or "private".
  std::string LogoMIME;
  base::Time CreatedAt{};
  std::string ReleaseVisibility;  // "inherit", "private" or "public".
  base::Time PushedAt{};          // The zero time: never pushed.
  bool CIPaused = false;

  std::string FullPath() const { return OwnerPath + "/" + Name; }
  bool HasLogo() const { return !LogoMIME.empty(); }
  // "/<owner>/<name>/-/logo", or empty without a logo.
  std::string LogoURL() const;
  // Whether anybody may see the releases: "public" yes, "private" no, otherwise as the
  // repository's own visibility.
  bool ReleasesPublic() const;
};

// One entry of a member list: a member row, or a pending grant to a name nobody has signed in
// with yet (UserID 0, Pending true).
struct Member {
  std::int64_t UserID = 0;
  std::string Username;
  std::string AvatarURL;
  access::Role Role;
  bool Pending = false;
};

// Star counts of a list of repositories: repositories without stars are absent from Counts;
// Starred holds the ones the viewer starred (empty for an anonymous viewer).
struct StarCounts {
  std::unordered_map<std::int64_t, std::int64_t> Counts;
  std::unordered_map<std::int64_t, bool> Starred;
};

// Latest push time per group id (groups without pushed repositories are absent).
using GroupPushMap = std::unordered_map<std::int64_t, base::Time>;

// Groups with pushed repositories first, newest push first, then by lower-cased name; stable.
void SortGroupsByPush(std::vector<Group>& groups, const GroupPushMap& times);
// Pushed repositories first, newest push first, then by lower-cased full path, then by id.
void SortReposByPush(std::vector<Repo>& repos);

// The columns the row readers take, in their order. Repository reads join nothing: the owner's
// path is resolved by a sub-select inside kRepoColumns (table alias "r").
extern const std::string_view kGroupColumns;  // Table alias "g".
extern const std::string_view kRepoColumns;   // Table alias "r".
Group scanGroup(const Row& row);
Repo scanRepo(const Row& row);

}  // namespace wendrix::store
