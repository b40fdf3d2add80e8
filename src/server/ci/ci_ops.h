// The shared operations on pipelines and jobs that the web forms and the JSON API both call:
// run a pipeline for a branch, play, retry or cancel one job, retry a pipeline (all jobs afresh
// or only the failed ones), cancel a pipeline, and read the pipeline file. Each takes the
// acting user and the repository, checks the caller's role itself where it changes something,
// and fails with an operation error (status and localisable message). Also the force switch of
// the cancel handlers and the job-name list of their messages. Uses store, runner and
// ci_plan.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/ci/jobs.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// Starts a pipeline on "refs/heads/<branch>" with the source ("" counts as "api"). A branch
// text that is no plain revision is replaced by the default branch; the name is always taken
// as a branch, never as a tag. The id is 0 when nothing was started (CI off, no storage, no
// pipeline file, no job selected).
Result<std::int64_t> opRunPipeline(Server& s, const base::Context& ctx, const store::User& user,
                                   const store::Repo& repo, std::string_view branch,
                                   std::string_view source);

// "play", "retry" or "cancel" on one job of the pipeline; the job as stored afterwards. A
// running do-not-interrupt job is canceled only with force.
Result<store::Job> opJobActionForce(Server& s, const base::Context& ctx, const store::User& user,
                                    const store::Repo& repo, std::int64_t pipeline_id,
                                    std::int64_t job_id, std::string_view action, bool force);

// Mode "all" (a new pipeline as a copy; its id) or "failed" (the failed jobs and what waits for
// them requeued in place; the same id); blank counts as "failed". A pipeline without a failed
// job is refused either way.
Result<std::int64_t> opRetryPipeline(Server& s, const base::Context& ctx, const store::User& user,
                                     const store::Repo& repo, std::int64_t pipeline_id,
                                     std::string_view mode);

// Cancels every unfinished job of the pipeline and stops the running and queued ones; refused
// as a whole while a do-not-interrupt job runs and force is off.
Status opCancelPipeline(Server& s, const base::Context& ctx, const store::User& user,
                        const store::Repo& repo, std::int64_t pipeline_id, bool force);

// The pipeline file at the revision (the default branch for one that is no plain revision),
// trimmed; "" when the file or the revision is missing.
std::string opCIFile(Server& s, const base::Context& ctx, std::string_view ref,
                     const store::Repo& repo);

// The jobs' names quoted (%q) and joined with ", ".
std::string jobNames(std::span<const store::Job> jobs);

// The "force" query value, else the form value: true exactly for "true" and "1".
bool forceParam(http::Request& r);

}  // namespace wendrix::server
