// The shared administration operations of repositories and groups (admin_create.cpp for
// creation, change, transfer and deletion; admin_scope.cpp for members, secrets, approval
// rules, protected patterns, stars and the data disk). The web forms and the JSON API call the
// same operation and differ only in how they read input and report the outcome. Every failure
// is an operation error (opError) with the status the caller answers; a few paths pass a lower
// error on unchanged, which statusOf maps (404 for the store's not-found error, else 400).
// Only maintainers pass the rights checks; an instance administrator has no extra right here.
// Uses store, gitrepo, names, access, state and the after-push processing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "state/state.h"
#include "store/approvals.h"
#include "store/groups.h"
#include "store/kinds.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// The visibility a creation asks for: what was given, or "private" when the field was left out.
// The store refuses anything but exactly "public" or "private" with 400 "err.visibility"
// ("visibility must be public or private"), an empty text included, as every change does, so a
// mistyped or emptied value is never taken as another one.
std::string visibilityOr(std::optional<std::string_view> visibility);

// The actor must be a maintainer of the scope (group role, or effective repository role);
// otherwise, also when the role cannot be read, 403 "err.forbidden".
Status manageScope(Server& srv, const base::Context& ctx, store::ScopeKind kind, std::int64_t id,
                   const store::User& actor);

// The slug of a display name for kind "repo" or "group", or "slug.bad".
Result<std::string> slugKind(std::string_view kind, std::string_view name);

Result<store::Group> opCreateGroup(Server& srv, const base::Context& ctx, std::string_view name,
                                   std::string_view description, std::string_view default_role,
                                   const store::User& actor,
                                   std::optional<std::string_view> visibility = std::nullopt);
Status opUpdateGroup(Server& srv, const base::Context& ctx, std::string_view description,
                     std::string_view visibility, std::string_view default_role,
                     const store::User& actor, const store::Group& group);
Status opTransferGroup(Server& srv, const base::Context& ctx, std::string_view new_owner,
                       std::string_view confirm, const store::User& actor,
                       const store::Group& group);
// The row with its protected default branch, then the bare repository; a failure of git (or
// of the README commit) takes the row back.
enum class Readme { kNone, kInitialCommit };
Result<store::Repo> opCreateRepo(Server& srv, const base::Context& ctx, std::string_view name,
                                 std::string_view description, std::string_view group_path,
                                 const store::User& actor,
                                 std::optional<std::string_view> visibility, Readme readme);
// The settings of a repository that one form or call saves together (the general settings
// form, the API's project update). The rights and every field (the store's checks, the fork
// rule, a default branch that exists) are judged before anything is stored, and the row is then
// written at once with HEAD following a new default branch: a refused field changes nothing.
// A visibility other than "public" or "private" is refused. Refusals are 400 with their own
// text.
Status opSaveRepoSettings(Server& srv, const base::Context& ctx, store::RepoChange change,
                          const store::User& actor, const store::Repo& repo);
// One field of opSaveRepoSettings each (opUpdateRepo: description and visibility).
Status opUpdateRepo(Server& srv, const base::Context& ctx, std::string_view description,
                    std::string_view visibility, const store::User& actor, const store::Repo& repo);
Status opSetDefaultBranch(Server& srv, const base::Context& ctx, std::string_view branch,
                          const store::User& actor, const store::Repo& repo);
Status opSetRepoCIPaused(Server& srv, const base::Context& ctx, bool paused,
                         const store::User& actor, const store::Repo& repo);
Status opSetReleaseVisibility(Server& srv, const base::Context& ctx, std::string_view value,
                              const store::User& actor, const store::Repo& repo);
// A running doNotInterrupt job refuses the deletion (409) unless forced.
enum class Force { kNo, kYes };
Status opDeleteRepo(Server& srv, const base::Context& ctx, std::string_view confirm, Force force,
                    const store::User& actor, const store::Repo& repo);
Status opDeleteGroup(Server& srv, const base::Context& ctx, std::string_view confirm,
                     const store::User& actor, const store::Group& group);

Status opSetMember(Server& srv, const base::Context& ctx, store::ScopeKind kind, std::int64_t id,
                   std::string_view username, const store::User& actor, std::string_view role);
// How many repository roles the group had given went with a group member (0 for a
// repository's member).
Result<std::int64_t> opRemoveMember(Server& srv, const base::Context& ctx, store::ScopeKind kind,
                                    std::int64_t id, std::string_view username,
                                    const store::User& actor);
Status opPutSecret(Server& srv, const base::Context& ctx, store::ScopeKind kind, std::int64_t id,
                   std::string_view name, bool is_protected, const store::User& actor,
                   std::string_view value);
// A name the scope does not have succeeds.
Status opDeleteSecret(Server& srv, const base::Context& ctx, store::ScopeKind kind, std::int64_t id,
                      std::string_view name, const store::User& actor);
// Saving always marks the policy configured.
Status opSaveRepoApproval(Server& srv, const base::Context& ctx, store::ApprovalPolicy policy,
                          const store::User& actor, const store::Repo& repo);
Status opSaveGroupApproval(Server& srv, const base::Context& ctx, store::ApprovalPolicy policy,
                           const store::User& actor, const store::Group& group);
enum class PatternKind { kBranch, kTag };
Status opProtect(Server& srv, const base::Context& ctx, std::string_view pattern, PatternKind kind,
                 const store::User& actor, const store::Repo& repo);
// A pattern the repository does not have succeeds.
Status opUnprotect(Server& srv, const base::Context& ctx, std::string_view pattern,
                   PatternKind kind, const store::User& actor, const store::Repo& repo);

// The data disk chosen on the setup page or through the API. The existing data is never
// moved: Moved tells the caller to say so.
struct StorageChoice {
  state::Inspection Disk;
  bool Moved = false;
};
Result<StorageChoice> opSetStorage(Server& srv, std::string_view path);

// Whether the two paths are equal once trailing "/" characters are removed; false when the
// first is empty.
bool samePath(std::string_view a, std::string_view b);

}  // namespace wendrix::server
