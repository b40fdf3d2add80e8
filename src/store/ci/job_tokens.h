// Job tokens (job_tokens.cpp): one per job, kept only as its SHA-256. The git transport, the
// JSON API and release publishing honour a token only while its job is running and only for
// the job's own repository, through the one lookup RunningJobByToken. Also the job of a
// repository by id. Uses store, base and the jobs family.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/ci/jobs.h"

namespace wendrix::store {

class Store;

// A fresh token for the job ("wxj_" and 64 hex digits); it replaces the job's earlier one,
// which stops working. Only its SHA-256 is kept.
Result<std::string> CreateJobToken(Store& st, const base::Context& ctx, std::int64_t job_id);
// The job behind a job token, with its pipeline's commit and ref; ErrNotFound for a text
// that is not a "wxj_" token (without a lookup) or matches no job. It tests neither status nor
// repository: callers that act on the token's authority use RunningJobByToken.
Result<Job> JobByToken(Store& st, const base::Context& ctx, std::string_view token);
// The job behind a job token when that job is "running" and belongs to the repository; else
// ErrNotFound. A finished job's token, or one used for another repository, opens nothing.
Result<Job> RunningJobByToken(Store& st, const base::Context& ctx, std::string_view token,
                              std::int64_t repo_id);
// The job, only if it belongs to the repository; else ErrNotFound.
Result<Job> JobByID(Store& st, const base::Context& ctx, std::int64_t repo_id, std::int64_t job_id);

}  // namespace wendrix::store
