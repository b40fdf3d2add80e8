// Users: sign-in, pending memberships claimed at the first sign-in, lookups and the small
// updates of picture, profile and language.
#include "store/records_users.h"
#include "store/store.h"

namespace wendrix::store {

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

}  // namespace wendrix::store
