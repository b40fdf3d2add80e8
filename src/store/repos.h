// Repositories (repos.cpp): creation with their protected default branch and group roles,
// lookups by id and path, the lists behind dashboards and release pages, settings, logos,
// names still free, the push time and deletion with every row that names the repository. The
// bare repository on disk is the callers' (gitrepo). Uses store and base.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/kinds.h"

namespace wendrix::store {

class Row;
class Store;

// One repos row, with the owner's path resolved.
struct Repo {
  std::int64_t ID = 0;
  RepoOwner OwnerKind = RepoOwner::kUser;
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

// Pushed repositories first, newest push first, then by lower-cased full path, then by id.
void SortReposByPush(std::vector<Repo>& repos);

// The columns scanRepo reads, in its order. Repository reads join nothing: the owner's path is
// resolved by a sub-select inside kRepoColumns (table alias "r").
extern const std::string_view kRepoColumns;
Repo scanRepo(const Row& row);

// The longest description of a repository or a group, in characters after trimming; a longer
// one is refused with "err.issueBody" ("the description is too long").
inline constexpr std::size_t kDescriptionMax = 2000;

// One transaction: the row, its default branch ("master" when empty) as a protected pattern
// and, in a group, the members' default roles. Only the database side: the caller makes the
// bare repository and calls DeleteRepo when that fails. "err.repoName", "err.issueBody",
// "err.visibility", "err.userGroupClash", "err.repoExists".
Result<Repo> CreateRepo(Store& st, const base::Context& ctx, RepoOwner owner_kind,
                        std::int64_t owner_id, std::string_view name, std::string_view description,
                        std::string_view default_branch, std::string_view visibility);
Result<Repo> RepoByID(Store& st, const base::Context& ctx, std::int64_t id);
// The owner path is a user name (personal repositories) or a group path; exact name.
Result<Repo> RepoByPath(Store& st, const base::Context& ctx, std::string_view owner_path,
                        std::string_view name);
// In the given order; the first missing id fails the call with ErrNotFound.
Result<std::vector<Repo>> ReposByIDs(Store& st, const base::Context& ctx,
                                     const std::vector<std::int64_t>& ids);
Result<std::vector<Repo>> AllRepos(Store& st, const base::Context& ctx);  // By id.
// Pushed ones first, newest push first, then by name ignoring ASCII case, then by id.
Result<std::vector<Repo>> ReposByOwner(Store& st, const base::Context& ctx, std::int64_t user_id);
Result<std::vector<Repo>> ReposByGroup(Store& st, const base::Context& ctx, std::int64_t group_id);
Result<std::int64_t> CountRepos(Store& st, const base::Context& ctx, RepoOwner owner_kind,
                                std::int64_t owner_id, bool public_only);
// The repositories the viewer may list, largest id first: the public ones, and for a
// signed-in viewer their own, their groups' and those they are a member of.
Result<std::vector<std::int64_t>> ListRepoIDs(Store& st, const base::Context& ctx,
                                              std::int64_t viewer_id);
// The repositories of ListRepoIDs on which the user's role (EffectiveRole) is maintainer, in
// one query; by id, largest first.
Result<std::vector<Repo>> ListMaintainedRepos(Store& st, const base::Context& ctx,
                                              std::int64_t user_id);
// Private repositories with public releases on which the viewer has no role.
Result<std::vector<std::int64_t>> ListReleaseOnlyRepoIDs(Store& st, const base::Context& ctx,
                                                         std::int64_t viewer_id);
// The description trimmed; "err.issueBody", "err.visibility".
Status UpdateRepo(Store& st, const base::Context& ctx, std::int64_t id,
                  std::string_view description, std::string_view visibility);
// Trimmed; "err.branchMissing" when empty. Does not protect the branch.
Status SetDefaultBranch(Store& st, const base::Context& ctx, std::int64_t id,
                        std::string_view branch);
Status SetRepoCIPaused(Store& st, const base::Context& ctx, std::int64_t id, bool paused);
// "inherit", "private" or "public", else "err.releaseVisibility".
Status SetReleaseVisibility(Store& st, const base::Context& ctx, std::int64_t id,
                            std::string_view value);
// What one settings form or call changes of a repository; a field left unset stays as stored.
struct RepoChange {
  std::optional<std::string> Description;        // Trimmed; "err.issueBody" past the limit.
  std::optional<std::string> Visibility;         // "err.visibility".
  std::optional<std::string> ReleaseVisibility;  // As SetReleaseVisibility.
  std::optional<bool> CIPaused;
  std::optional<std::int64_t> StaleManualDays;  // -1 to 3650, else "stale.err.days".
  std::optional<std::string> DefaultBranch;     // Trimmed; "err.branchMissing" when empty.
};
// The checks of ChangeRepo alone: its refusal, or nothing when every field would be stored.
Status CheckRepoChange(const RepoChange& change);
// Checks every field before it writes any, then writes them all in one statement: a refused
// field leaves the whole row as it was.
Status ChangeRepo(Store& st, const base::Context& ctx, std::int64_t id, const RepoChange& change);
// The push time only moves forward.
Status TouchPushed(Store& st, const base::Context& ctx, std::int64_t id,
                   std::chrono::system_clock::time_point at);
// One transaction that removes or clears every row naming the repository by id, so that a
// later repository given the same id starts clean. The bare repository and its cache are
// the caller's.
Status DeleteRepo(Store& st, const base::Context& ctx, std::int64_t id);
// kind "repo" or "group" ("err.scope"); an empty type means no logo.
Status SetLogoMIME(Store& st, const base::Context& ctx, std::string_view kind, std::int64_t id,
                   std::string_view mime);
// Whether a repository name (kind "repo", under that owner) or a group path (kind "group",
// against user names and group paths) is taken; any other kind counts as taken.
Result<bool> SlugTaken(Store& st, const base::Context& ctx, std::string_view kind,
                       std::string_view name, RepoOwner owner_kind, std::int64_t owner_id);

}  // namespace wendrix::store
