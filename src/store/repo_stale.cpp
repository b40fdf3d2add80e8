// A repository's own expiry of waiting manual CI jobs.
#include "store/repo_stale.h"

#include "store/store.h"

namespace wendrix::store {

// Both functions work on one column of the repository's row. For an unknown id the read fails with
// ErrNotFound, while the write changes nothing and still succeeds. ChangeRepo writes the same
// column, range-checked.
Result<std::int64_t> RepoStaleManualDays(Store& st, const base::Context& ctx,
                                         std::int64_t repo_id) {
  auto row = TRY(st.QueryRow(ctx, "SELECT stale_manual_days FROM repos WHERE id = ?", {repo_id}));
  return row.Int(0);
}

Status SetRepoStaleManualDays(Store& st, const base::Context& ctx, std::int64_t repo_id,
                              std::int64_t days) {
  TRY(st.Exec(ctx, "UPDATE repos SET stale_manual_days = ? WHERE id = ?", {days, repo_id}));
  return {};
}

}  // namespace wendrix::store
