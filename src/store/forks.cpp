// Fork links and the sources of merge requests from forks.
#include "store/forks.h"

#include "store/core.h"

namespace wendrix::store {

// Links are stored on the fork's own row; an upstream_id of 0 makes ForkOf report the repository
// as no fork.
Status SetForkOf(Store& st, const base::Context& ctx, std::int64_t fork_id,
                 std::int64_t upstream_id) {
  TRY(st.Exec(ctx, "UPDATE repos SET fork_of = ? WHERE id = ?", {upstream_id, fork_id}));
  return {};
}

Result<std::int64_t> ForkOf(Store& st, const base::Context& ctx, std::int64_t repo_id) {
  auto row = TRY(st.QueryRow(ctx, "SELECT fork_of FROM repos WHERE id = ?", {repo_id}));
  // A NULL column also reads as 0, since Value::Int turns NULL into 0.
  return row.Int(0);
}

// Lists direct forks only: a fork of a fork carries its own parent's id in fork_of and is not
// found here.
Result<std::vector<std::int64_t>> ForkIDs(Store& st, const base::Context& ctx,
                                          std::int64_t upstream_id) {
  std::vector<std::int64_t> out;
  TRY(st.Each(ctx, "SELECT id FROM repos WHERE fork_of = ? ORDER BY id", {upstream_id},
              [&](const Row& r) -> Status {
                out.push_back(r.Int(0));
                return {};
              }));
  return out;
}

// Repository and branch change in one statement, so no reader sees a new fork paired with the old
// branch. The arguments follow the placeholders, with mr_id last.
Status SetMRForkSource(Store& st, const base::Context& ctx, std::int64_t mr_id,
                       std::int64_t fork_id, std::string_view fork_branch) {
  TRY(st.Exec(ctx,
              "UPDATE merge_requests SET source_repo_id = ?, source_repo_branch = ? WHERE id = ?",
              {fork_id, fork_branch, mr_id}));
  return {};
}

Result<ForkSource> MRForkSource(Store& st, const base::Context& ctx, std::int64_t mr_id) {
  auto row = TRY(st.QueryRow(
      ctx, "SELECT source_repo_id, source_repo_branch FROM merge_requests WHERE id = ?", {mr_id}));
  return ForkSource{row.Int(0), row.Text(1)};
}

// Finds the merge requests a fork branch feeds by the pair SetMRForkSource stored; those whose
// status is not 'open' are left out.
Result<std::vector<ForkMR>> OpenForkMRs(Store& st, const base::Context& ctx, std::int64_t fork_id,
                                        std::string_view fork_branch) {
  std::vector<ForkMR> out;
  // Fork 0 with no branch would name every ordinary merge request.
  if (fork_id <= 0) return out;
  // "=" compares text byte by byte: the branch name matches exactly, case included.
  TRY(st.Each(ctx,
              "SELECT id, repo_id, number, source_branch, author_id FROM merge_requests "
              "WHERE source_repo_id = ? AND source_repo_branch = ? AND status = 'open'",
              {fork_id, fork_branch}, [&](const Row& r) -> Status {
                // ForkMR is filled by position, so the SELECT columns must keep the order of its
                // fields. Swapping two of the integer columns would still compile and mix up the
                // ids.
                out.push_back(ForkMR{r.Int(0), r.Int(1), r.Int(2), r.Text(3), r.Int(4)});
                return {};
              }));
  return out;
}

}  // namespace wendrix::store
