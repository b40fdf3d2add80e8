// CI jobs: the start-up clean-up of jobs that a previous process left running.
#include "store/jobs.h"

#include <algorithm>
#include <vector>

#include "store/core.h"

namespace wendrix::store {

namespace {

constexpr const char* kAbandonedLine =
    "Wendrix herstartte terwijl deze job liep; het proces is weg.\n";

}  // namespace

Result<std::int64_t> FailAbandonedJobs(Store& st, const base::Context& ctx) {
  auto running =
      TRY(st.Query(ctx, "SELECT id, pipeline_id FROM jobs WHERE status = 'running' ORDER BY id"));
  std::int64_t count = 0;
  std::vector<std::int64_t> pipelines;
  for (const Row& row : running) {
    // Guarded by the status: a job that ended meanwhile keeps its own outcome.
    auto changed = TRY(st.Exec(ctx,
                               "UPDATE jobs SET status = 'failed', failure_reason = "
                               "'runner_system_failure', log = log || ?, finished_at = ? "
                               "WHERE id = ? AND status = 'running'",
                               {kAbandonedLine, now(), row.Int(0)}));
    if (changed.rows_affected != 1) continue;
    ++count;
    if (std::find(pipelines.begin(), pipelines.end(), row.Int(1)) == pipelines.end())
      pipelines.push_back(row.Int(1));
  }
  // FIXME: Roll up the status of each pipeline in `pipelines`, in this order, once the job
  // state machine's pipeline roll-up exists; until then their rows keep the status they had.
  (void)pipelines;
  return count;
}

}  // namespace wendrix::store
