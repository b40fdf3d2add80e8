// Installation administrators: the list of users and the administrator flag, which nobody
// takes from themselves and which the last administrator keeps.
#include "store/admins.h"

#include "store/core.h"
#include "store/users.h"

namespace wendrix::store {

const Error ErrAdminSelf("you cannot remove your own admin rights");
const Error ErrAdminLast("there must always be at least one admin");

Result<std::vector<User>> ListUsers(Store& st, const base::Context& ctx) {
  auto rows =
      TRY(st.Query(ctx, "SELECT " + std::string(kUserColumns) + " FROM users ORDER BY username"));
  std::vector<User> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(scanUser(r));
  return out;
}

Result<std::int64_t> CountAdmins(Store& st, const base::Context& ctx) {
  auto row = TRY(st.QueryRow(ctx, "SELECT COUNT(*) FROM users WHERE instance_admin = 1"));
  return row.Int(0);
}

Result<User> SetInstanceAdmin(Store& st, const base::Context& ctx, std::int64_t acting_id,
                              std::int64_t target_id, AdminChange change) {
  const bool revoke = change == AdminChange::kRevoke;
  if (revoke && acting_id == target_id) {
    return Fail(ErrAdminSelf);
  }
  // The count and the update share one write transaction, so two administrators revoking
  // each other at once cannot leave the installation without one.
  TRY(st.Tx(ctx, [&](Conn& c) -> Status {
    if (revoke) {
      auto others = TRY(c.QueryRow(
          ctx, "SELECT COUNT(*) FROM users WHERE instance_admin = 1 AND id != ?", {target_id}));
      if (others.Int(0) == 0) return Fail(ErrAdminLast);
    }
    auto res =
        TRY(c.Exec(ctx, "UPDATE users SET instance_admin = ? WHERE id = ?", {!revoke, target_id}));
    if (res.rows_affected == 0) return Fail(ErrNotFound);
    return {};
  }));
  return UserByID(st, ctx, target_id);
}

}  // namespace wendrix::store
