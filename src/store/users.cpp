// Users: sign-in, pending memberships claimed at the first sign-in, lookups and the small
// updates of picture, profile and language. A rename's work outside the database is the
// caller's (RenameHooks).
#include "store/users.h"

#include <functional>
#include <optional>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "names/names.h"
#include "store/core.h"

namespace wendrix::store {
namespace {

// Turns the memberships granted to the name before its first sign-in into member rows, inside
// the sign-in's transaction. A row for a repository or group that is gone grants nothing.
Status claimPending(const base::Context& ctx, Conn& c, std::int64_t user_id,
                    std::string_view name) {
  auto rows = TRY(c.Query(ctx,
                          "SELECT id, scope_kind, scope_id, role FROM pending_members "
                          "WHERE username = ? ORDER BY id",
                          {name}));
  for (const Row& r : rows) {
    std::string kind = r.Text(1);
    if (kind == "repo") {
      // OR IGNORE skips a row that conflicts with an existing one instead of failing the sign-in.
      // The SELECT with WHERE EXISTS yields no row when the repository is gone, so nothing is
      // inserted then.
      TRY(c.Exec(ctx,
                 "INSERT OR IGNORE INTO repo_members (repo_id, user_id, role) SELECT ?, ?, ? "
                 "WHERE EXISTS (SELECT 1 FROM repos WHERE id = ?)",
                 {r.Int(2), user_id, r.Text(3), r.Int(2)}));
    } else if (kind == "group") {
      TRY(c.Exec(ctx,
                 "INSERT OR IGNORE INTO group_members (group_id, user_id, role) SELECT ?, ?, ? "
                 "WHERE EXISTS (SELECT 1 FROM groups WHERE id = ?)",
                 {r.Int(2), user_id, r.Text(3), r.Int(2)}));
    }
    // Runs whether or not a member row was added, so each pending row is considered once and does
    // not come back at the next sign-in.
    TRY(c.Exec(ctx, "DELETE FROM pending_members WHERE id = ?", {r.Int(0)}));
  }
  return {};
}

// The address's local part, lower-cased: only when the last "@" is neither the first nor the
// last character and no blank or other "@" comes before it.
std::optional<std::string> emailLocal(std::string_view email) {
  std::string e = base::ToLower(base::Trim(email));
  auto at = e.rfind('@');
  // Refuses an address without "@", with nothing before the last one, or with nothing after it.
  if (at == std::string::npos || at == 0 || at + 1 == e.size()) return std::nullopt;
  std::string local = e.substr(0, at);
  for (char ch : local) {
    if (ch == '@' || base::IsSpace(ch)) return std::nullopt;
  }
  return local;
}

}  // namespace

// Gives kUserColumns with the alias before each name: userColumns("u") starts "u.id, u.auth_id".
// The names must stay in the same order as kUserColumns and the reads in scanUser, since rows are
// read by position.
std::string userColumns(std::string_view alias) {
  static constexpr std::string_view kNames[] = {
      "id",         "auth_id",        "username", "avatar_url",   "avatar_source", "avatar_mime",
      "auth_admin", "instance_admin", "language", "display_name", "bio",           "created_at"};
  std::string out;
  for (auto n : kNames) {
    if (!out.empty()) out += ", ";
    out += alias;
    out += '.';
    out += n;
  }
  return out;
}

// Reads twelve columns by a running position, so the order of these lines is the contract with the
// SELECT. With first = 3 the id comes from column 3 and the creation time from column 14. A new
// column must be added here, in kUserColumns and in userColumns at the same place.
User scanUser(const Row& row, std::size_t first) {
  User u;
  std::size_t i = first;
  u.ID = row.Int(i++);
  u.AuthID = row.Int(i++);
  u.Username = row.Text(i++);
  u.AvatarURL = row.Text(i++);
  u.AvatarSource = row.Text(i++);
  u.AvatarMIME = row.Text(i++);
  u.AuthAdmin = row.Bool(i++);
  u.InstanceAdmin = row.Bool(i++);
  u.Language = row.Text(i++);
  if (u.Language.empty()) u.Language = "en";
  u.DisplayName = row.Text(i++);
  u.Bio = row.Text(i++);
  u.CreatedAt = row.Time(i++);
  return u;
}

Result<User> UpsertUser(Store& st, const base::Context& ctx, std::int64_t auth_id,
                        std::string_view username, std::string_view avatar_url, bool auth_admin,
                        const RenameHooks& hooks) {
  // Names are stored and compared in this trimmed, lower-case form; it is checked before the
  // transaction opens, so a bad name touches no data.
  const std::string name = base::ToLower(base::Trim(username));
  TRY(names::ValidUsername(name));

  std::int64_t id = 0;
  std::function<void()> undo;
  auto done = st.Tx(ctx, [&](Conn& c) -> Status {
    // Each run of the body starts without a way back, so undo can only come from a Move made in
    // that same run.
    undo = nullptr;
    // Counted before the insert below: zero means this person is the first user and becomes
    // installation administrator. The updates for returning users leave that flag alone.
    const std::int64_t n = TRY(c.QueryRow(ctx, "SELECT COUNT(*) FROM users")).Int(0);
    const std::string t = now();
    auto found = c.QueryRow(
        ctx, "SELECT id, username, avatar_source, avatar_url FROM users WHERE auth_id = ?",
        {auth_id});
    // Only ErrNotFound means a first sign-in. Without this test a failed read would be taken for a
    // new person and lead to an insert.
    if (!found && !found.error().Is(ErrNotFound)) return Fail(found.error());

    if (!found) {
      // A newcomer has no earlier name to fall back on, so a taken one refuses the sign-in; a
      // returning user keeps the stored name instead.
      auto taken = TRY(c.QueryRow(ctx, "SELECT COUNT(*) FROM users WHERE username = ?", {name}));
      if (taken.Int(0) > 0) return Fail(Error::Localised("err.userTaken", {name}));
      auto ins = TRY(c.Exec(ctx,
                            "INSERT INTO users (auth_id, username, avatar_url, avatar_source, "
                            "auth_admin, instance_admin, created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                            {auth_id, name, avatar_url, avatar_url.empty() ? "" : "remote",
                             auth_admin, n == 0, t, t}));
      id = ins.last_insert_id;
    } else {
      id = found->Int(0);
      const std::string stored = found->Text(1);
      const std::string source = found->Text(2);
      std::string url = found->Text(3);
      // The stored name holds unless the new one is free among both users and groups. If "ann" now
      // arrives as "anna" and a group "anna" exists, the sign-in goes on and the user stays "ann".
      std::string final_name = stored;
      if (name != stored) {
        auto users = TRY(c.QueryRow(
            ctx, "SELECT COUNT(*) FROM users WHERE username = ? AND id != ?", {name, id}));
        auto groups = TRY(c.QueryRow(ctx, "SELECT COUNT(*) FROM groups WHERE path = ?", {name}));
        if (users.Int(0) == 0 && groups.Int(0) == 0) final_name = name;
      }
      const bool renamed = final_name != stored;
      // An uploaded picture wins over the provider's, and an empty provider address does not erase
      // what is stored. The source column is left as it is in this branch.
      if (source == "upload" || avatar_url.empty()) {
        // A stored picture is served under the user's name; it follows a rename.
        if (renamed && hooks.StoredAvatarURL && url == hooks.StoredAvatarURL(stored)) {
          url = hooks.StoredAvatarURL(final_name);
        }
        TRY(c.Exec(ctx,
                   "UPDATE users SET username = ?, auth_admin = ?, avatar_url = ?, "
                   "updated_at = ? WHERE id = ?",
                   {final_name, auth_admin, url, t, id}));
      } else {
        // The provider's picture replaces the stored address and marks the source as remote, so
        // later sign-ins keep refreshing it.
        TRY(c.Exec(ctx,
                   "UPDATE users SET username = ?, auth_admin = ?, avatar_url = ?, "
                   "avatar_source = 'remote', updated_at = ? WHERE id = ?",
                   {final_name, auth_admin, avatar_url, t, id}));
      }
      TRY(claimPending(ctx, c, id, name));
      // Last, so that only the commit can still fail after the work outside the database.
      if (renamed && hooks.Move) undo = TRY(hooks.Move(stored, final_name));
      return {};
    }
    return claimPending(ctx, c, id, name);
  });
  if (!done) {
    // Undo is set only when Move succeeded, so reaching this means the transaction failed
    // afterwards. The work outside the database must then be reversed, or it would sit under a
    // name the users row does not have.
    if (undo) undo();
    return Fail(done.error());
  }
  // Read back after the transaction, so the caller gets the name actually kept and the columns a
  // sign-in does not write, such as language and biography.
  return UserByID(st, ctx, id);
}

Result<User> UserByID(Store& st, const base::Context& ctx, std::int64_t id) {
  auto row = TRY(
      st.QueryRow(ctx, "SELECT " + std::string(kUserColumns) + " FROM users WHERE id = ?", {id}));
  return scanUser(row);
}

Result<User> UserByUsername(Store& st, const base::Context& ctx, std::string_view name) {
  // Stored names are lower case, so "Ann" must be lowered to find "ann".
  auto row =
      TRY(st.QueryRow(ctx, "SELECT " + std::string(kUserColumns) + " FROM users WHERE username = ?",
                      {base::ToLower(name)}));
  return scanUser(row);
}

// Writes address, source and media type together so they describe the same picture. The source
// matters later: with "upload", UpsertUser keeps this picture at the next sign-in. An id without a
// row is not reported.
Status SetUserAvatar(Store& st, const base::Context& ctx, std::int64_t user_id,
                     std::string_view url, std::string_view source, std::string_view mime) {
  TRY(st.Exec(ctx,
              "UPDATE users SET avatar_url = ?, avatar_source = ?, avatar_mime = ?, updated_at = ? "
              "WHERE id = ?",
              {url, source, mime, now(), user_id}));
  return {};
}

Status SetProfile(Store& st, const base::Context& ctx, std::int64_t user_id,
                  std::string_view display_name, std::string_view bio) {
  // The lengths are not checked here; callers apply kDisplayNameMax and kBioMax before they call.
  TRY(st.Exec(ctx, "UPDATE users SET display_name = ?, bio = ?, updated_at = ? WHERE id = ?",
              {display_name, bio, now(), user_id}));
  return {};
}

Status SetLanguage(Store& st, const base::Context& ctx, std::int64_t user_id,
                   std::string_view language) {
  // Stores the code of the parsed language, not the caller's text, so unknown input does not reach
  // the column.
  TRY(st.Exec(ctx, "UPDATE users SET language = ? WHERE id = ?",
              {i18n::Parse(language).Code(), user_id}));
  return {};
}

std::optional<User> UserByGitEmail(Store& st, const base::Context& ctx, std::string_view email) {
  auto local = emailLocal(email);
  if (!local) return std::nullopt;
  auto u = UserByUsername(st, ctx, *local);
  // A missing user and a failed lookup both end as nothing, so callers cannot tell them apart.
  if (!u) return std::nullopt;
  return *u;
}

std::optional<std::int64_t> UserIDByGitAuthor(Store& st, const base::Context& ctx,
                                              std::string_view email) {
  auto u = UserByGitEmail(st, ctx, email);
  if (!u) return std::nullopt;
  return u->ID;
}

}  // namespace wendrix::store
