// Job tokens (job_tokens.cpp): one per job, kept only as its SHA-256. The git transport, the
// JSON API and release publishing find the job behind a token; the store tests neither the
// job's status nor its repository, the callers do. Uses store, base and the jobs family.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/jobs.h"

namespace wendrix::store {

class Store;

// A fresh token for the job ("wxj_" and 64 hex digits); it replaces the job's earlier one,
// which stops working. Only its SHA-256 is kept.
Result<std::string> CreateJobToken(Store& st, const base::Context& ctx, std::int64_t job_id);
// The job behind a job token, with its pipeline's commit and ref; ErrNotFound for a text
// that is not a "wxj_" token (without a lookup) or matches no job. Status and repository
// are the caller's to test.
Result<Job> JobByToken(Store& st, const base::Context& ctx, std::string_view token);

}  // namespace wendrix::store
