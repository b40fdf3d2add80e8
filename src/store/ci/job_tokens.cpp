// Job tokens: one per job ("wxj_" and 64 hexadecimal digits), kept only as its SHA-256, and
// the job of a repository by id.
#include "store/ci/job_tokens.h"

#include "store/ci/jobs.h"
#include "store/core.h"
#include "store/token_prefixes.h"

namespace wendrix::store {

// Hands out a job's secret and turns a presented one back into its job. The plain text leaves only
// through CreateJobToken's return value, so a lookup has to hash its input and match on the hash.
// The upsert relies on job_id being unique in job_tokens. RunningJobByToken builds on JobByToken
// and adds the status and repository tests, while JobByID involves no token.
Result<std::string> CreateJobToken(Store& st, const base::Context& ctx, std::int64_t job_id) {
  std::string token = TRY(newToken(kJobTokenPrefix));
  TRY(st.Exec(ctx,
              "INSERT INTO job_tokens (job_id, token_hash, created_at) VALUES (?, ?, ?) "
              "ON CONFLICT(job_id) DO UPDATE SET token_hash = excluded.token_hash, "
              "created_at = excluded.created_at",
              {job_id, hashToken(token), now()}));
  return token;
}

Result<Job> JobByToken(Store& st, const base::Context& ctx, std::string_view token) {
  if (token.size() < 4 || !token.starts_with(kJobTokenPrefix)) return Fail(ErrNotFound);
  auto found = TRY(
      st.QueryRow(ctx, "SELECT job_id FROM job_tokens WHERE token_hash = ?", {hashToken(token)}));
  // The token row yields only an id; this second query loads the job in the column order scanJob
  // expects.
  auto row = TRY(st.QueryRow(
      ctx,
      "SELECT " + std::string(kJobColumns) + " FROM " + std::string(kJobFrom) + " WHERE j.id = ?",
      {found.Int(0)}));
  return scanJob(row);
}

Result<Job> RunningJobByToken(Store& st, const base::Context& ctx, std::string_view token,
                              std::int64_t repo_id) {
  Job job = TRY(JobByToken(st, ctx, token));
  // Both mismatches give the same error as an unknown token, so a caller cannot tell them apart.
  if (job.Status != JobStatus::kRunning || job.RepoID != repo_id) return Fail(ErrNotFound);
  return job;
}

Result<Job> JobByID(Store& st, const base::Context& ctx, std::int64_t repo_id,
                    std::int64_t job_id) {
  auto row = TRY(st.QueryRow(ctx,
                             "SELECT " + std::string(kJobColumns) + " FROM " +
                                 std::string(kJobFrom) + " WHERE j.id = ? AND j.repo_id = ?",
                             {job_id, repo_id}));
  return scanJob(row);
}

}  // namespace wendrix::store
