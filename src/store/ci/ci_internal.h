// Statement helpers shared by the CI sources (pipelines, jobs, roll-up, retry). Each runs on a
// connection the caller holds, so an operation can use them inside its own transaction. Not
// for other modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/ci/jobs.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"
#include "store/store.h"

namespace wendrix::store::detail {

// One INSERT per job, in list order; the first failure (a repeated name included) is returned
// and leaves the caller's transaction to roll back.
Status insertPipelineJobs(Conn& c, const base::Context& ctx, std::int64_t pipeline_id,
                          std::int64_t repo_id, const std::vector<NewJob>& jobs);

// The job columns (kJobColumns) with an empty text in place of the log.
std::string columnsWithoutLog();

// The pipeline's jobs by position, then id. Without the log (Job::Log empty) for the readers
// that look only at states and definitions.
Result<std::vector<Job>> jobsOf(Conn& c, const base::Context& ctx, std::int64_t pipeline_id,
                                bool with_log);

// A job's whole log in SQL, for a query of jobs "j": the row's own text (a log from before
// the parts) followed by its parts in order.
extern const std::string_view kJobLogExpr;

// What to append to a log that holds `stored` bytes so that it stays within kMaxJobLogBytes:
// the text, the part of it that fits (cut at a character boundary) followed by one truncation
// line, or nothing once the log was cut. A cut log is longer than the cap; no other is.
std::string cappedAppend(std::int64_t stored, std::string_view text);

// Appends text to a job's log within the cap and applies the other changes of one transition,
// inside the caller's transaction: one conditional UPDATE of the row
//   UPDATE jobs SET log_bytes = <size>, <set> WHERE id = ? AND <where>
// and, when it changed the row, the text that fits as a new part of the log
// (job_log_parts); the stored text is never read back nor rewritten. set and where are fixed
// SQL of the caller with "?" placeholders for set_args and where_args; where may be empty.
// True when the row changed.
Result<bool> updateJobWithLog(Conn& c, const base::Context& ctx, std::int64_t job_id,
                              std::string_view text, std::string_view set, const Args& set_args,
                              std::string_view where, const Args& where_args);

// The roll-up inside the caller's transaction (see RefreshPipelineStatus).
Result<Rollup> refreshPipeline(Conn& c, const base::Context& ctx, std::int64_t pipeline_id,
                               Unstarted unstarted = Unstarted::kRunning);

// The roll-up of a pipeline just made, inside the transaction that made it. A pipeline whose
// jobs wait only for a runner stays "queued" until its first job starts; one whose jobs all
// wait for someone to play them is "manual" from the start, and is neither shown as waiting
// for a runner nor passed over by the expiry of stale manual jobs.
Status rollUpOpened(Conn& c, const base::Context& ctx, std::int64_t pipeline_id);

}  // namespace wendrix::store::detail
