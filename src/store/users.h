// Users: the person behind every sign-in, their record and row reader, the sign-in itself
// with the pending memberships it claims, lookups and the small updates of picture, profile
// and language (users.cpp). Uses store and base.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Row;
class Store;

// One users row as the rest of the system sees it.
struct User {
  std::int64_t ID = 0;
  std::int64_t AuthID = 0;   // The sign-in provider's id for the person.
  std::string Username;      // Lower case.
  std::string AvatarURL;     // Picture address, or empty.
  std::string AvatarSource;  // "remote", "upload", "entra" or empty.
  std::string AvatarMIME;    // Media type of a stored picture.
  bool AuthAdmin = false;    // The provider's administrator flag.
  bool InstanceAdmin = false;
  std::string Language;  // Never empty: "en" stands in for an empty column.
  std::string DisplayName;
  std::string Bio;
  base::Time CreatedAt{};  // First sign-in.
};

// The columns scanUser reads, in its order; select them with this text (prefixed with a table
// alias where a join needs one: userColumns("u")).
inline constexpr std::string_view kUserColumns =
    "id, auth_id, username, avatar_url, avatar_source, avatar_mime, auth_admin, instance_admin, "
    "language, display_name, bio, created_at";
std::string userColumns(std::string_view alias);
// Reads the columns of kUserColumns, starting at column first (for joins that select other
// columns before them).
User scanUser(const Row& row, std::size_t first = 0);

// What a sign-in that renames a user needs outside the database, given by its caller.
// StoredAvatarURL gives the address a picture the program stores for a user name is served
// from: a user whose picture is at the old name's address gets the new name's (none: the
// address stays). Move runs last inside the sign-in's transaction, so only the commit can
// still fail after it: it moves what is kept under the old name and gives the way back, run
// when the transaction then fails; its error refuses the sign-in and changes nothing.
struct RenameHooks {
  std::function<std::string(std::string_view username)> StoredAvatarURL;
  std::function<Result<std::function<void()>>(std::string_view from, std::string_view to)> Move;
};

// Sign-in: creates the person's user at their first sign-in (the very first user becomes
// installation administrator) or refreshes it, and claims the memberships granted to the
// name before. A returning person whose provider name changed takes the new name when no
// other user and no group has it, with the hooks' work outside the database.
Result<User> UpsertUser(Store& st, const base::Context& ctx, std::int64_t auth_id,
                        std::string_view username, std::string_view avatar_url, bool auth_admin,
                        const RenameHooks& hooks = {});
Result<User> UserByID(Store& st, const base::Context& ctx, std::int64_t id);
// The name is lower-cased, not trimmed.
Result<User> UserByUsername(Store& st, const base::Context& ctx, std::string_view name);
Status SetUserAvatar(Store& st, const base::Context& ctx, std::int64_t user_id,
                     std::string_view url, std::string_view source, std::string_view mime);
// The longest display name and biography a profile holds, in characters; the profile form and
// the API refuse longer ones.
inline constexpr std::size_t kDisplayNameMax = 80;
inline constexpr std::size_t kBioMax = 280;
Status SetProfile(Store& st, const base::Context& ctx, std::int64_t user_id,
                  std::string_view display_name, std::string_view bio);
// Stores "en", "nl", "de", "fr" or "cuneiform"; anything else as "en".
Status SetLanguage(Store& st, const base::Context& ctx, std::int64_t user_id,
                   std::string_view language);
// The user whose name is the address's local part (the domain is not considered); never an
// error: nothing when the address names nobody or the lookup fails.
std::optional<User> UserByGitEmail(Store& st, const base::Context& ctx, std::string_view email);
std::optional<std::int64_t> UserIDByGitAuthor(Store& st, const base::Context& ctx,
                                              std::string_view email);

}  // namespace wendrix::store
