// SSH public keys of users, found by fingerprint when a client connects.
#include "store/sshkeys.h"

#include "base/strings.h"
#include "store/core.h"

namespace wendrix::store {
namespace {

// Keeps users' SSH public keys in ssh_keys and finds them again by owner or by fingerprint. Both
// selects take their columns from this one list and turn rows into records through scanKey, so a
// change to the list must be matched there. The user id narrows listing and deletion, while the
// fingerprint lookup takes none: it is what leads from a key to its owner.
constexpr std::string_view kKeyColumns = "id, user_id, name, public_key, fingerprint, created_at";

// Columns are read by position and fill the fields in declaration order, so kKeyColumns, these
// indexes and SSHKey must stay in step.
SSHKey scanKey(const Row& r) {
  return SSHKey{r.Int(0), r.Int(1), r.Text(2), r.Text(3), r.Text(4), r.Time(5)};
}

std::vector<SSHKey> scanKeys(const std::vector<Row>& rows) {
  std::vector<SSHKey> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(scanKey(r));
  return out;
}

}  // namespace

Status AddSSHKey(Store& st, const base::Context& ctx, std::int64_t user_id, std::string_view name,
                 std::string_view public_key, std::string_view fingerprint) {
  std::string key_name = base::Trim(name);
  // A name that trims to nothing is stored under this default.
  if (key_name.empty()) key_name = "sleutel";
  auto ins = st.Exec(ctx,
                     "INSERT INTO ssh_keys (user_id, name, public_key, fingerprint, created_at) "
                     "VALUES (?, ?, ?, ?, ?)",
                     {user_id, key_name, base::Trim(public_key), fingerprint, now()});
  if (!ins) {
    // Only a uniqueness conflict becomes the localised message; other failures pass through
    // unchanged.
    if (isUniqueViolation(ins.error())) return Fail(Error::Localised("err.sshDup"));
    return Fail(ins.error());
  }
  return {};
}

Result<std::vector<SSHKey>> ListSSHKeys(Store& st, const base::Context& ctx, std::int64_t user_id) {
  auto rows = TRY(st.Query(
      ctx, "SELECT " + std::string(kKeyColumns) + " FROM ssh_keys WHERE user_id = ? ORDER BY id",
      {user_id}));
  return scanKeys(rows);
}

Result<SSHKey> SSHKeyByFingerprint(Store& st, const base::Context& ctx,
                                   std::string_view fingerprint) {
  auto row = TRY(st.QueryRow(
      ctx, "SELECT " + std::string(kKeyColumns) + " FROM ssh_keys WHERE fingerprint = ?",
      {fingerprint}));
  return scanKey(row);
}

Status DeleteSSHKey(Store& st, const base::Context& ctx, std::int64_t user_id,
                    std::int64_t key_id) {
  auto res =
      TRY(st.Exec(ctx, "DELETE FROM ssh_keys WHERE id = ? AND user_id = ?", {key_id, user_id}));
  // Another user's key matches no row, so it answers exactly like an id that does not exist.
  if (res.rows_affected == 0) return Fail(ErrNotFound);
  return {};
}

}  // namespace wendrix::store
