// Registered runners: found by their token ("wxr_" and 64 hexadecimal digits, kept only as its
// SHA-256), and whether one of them is running a job of a repository (the git transport lets
// it clone only then).
#include "store/runners.h"

#include "store/core.h"

namespace wendrix::store {

namespace {

constexpr std::string_view kRunnerPrefix = "wxr_";
constexpr auto kOnlineWindow = std::chrono::seconds(90);

}  // namespace

const std::string_view kRunnerColumns =
    "id, owner_kind, owner_id, name, created_at, last_seen, version, revoked, paused, draining";

Runner scanRunner(const Row& r) {
  Runner out;
  out.ID = r.Int(0);
  out.OwnerKind = r.Text(1);
  out.OwnerID = r.Int(2);
  out.Name = r.Text(3);
  out.CreatedAt = r.Time(4);
  out.LastSeen = r.Time(5);
  out.Version = r.Text(6);
  out.Revoked = r.Bool(7);
  out.Paused = r.Bool(8);
  out.Draining = r.Bool(9);
  return out;
}

bool Runner::Online(base::Time now) const {
  return !Revoked && !base::IsZero(LastSeen) && now - LastSeen < kOnlineWindow;
}

Result<Runner> RunnerByToken(Store& st, const base::Context& ctx, std::string_view token) {
  if (token.size() < 4 || !token.starts_with(kRunnerPrefix)) return Fail(ErrNotFound);
  auto row = TRY(st.QueryRow(ctx,
                             "SELECT " + std::string(kRunnerColumns) +
                                 " FROM runners WHERE token_hash = ? AND revoked = 0",
                             {hashToken(token)}));
  return scanRunner(row);
}

bool RunnerRunsRepo(Store& st, const base::Context& ctx, std::int64_t runner_id,
                    std::int64_t repo_id) {
  if (runner_id <= 0) return false;
  auto row = st.QueryRow(ctx,
                         "SELECT COUNT(*) FROM jobs j JOIN job_runs r ON r.job_id = j.id "
                         "WHERE j.repo_id = ? AND j.status = 'running' AND r.runner_id = ?",
                         {repo_id, runner_id});
  return row && row->Int(0) > 0;
}

}  // namespace wendrix::store
