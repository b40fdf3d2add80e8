// Artifact rows: recorded as a job's files are collected, found for later jobs, the API and
// release publishing. Expiry only matters to publishing; nothing here deletes a row.
#include "store/ci/artifacts.h"

#include "base/strings.h"
#include "base/time.h"
#include "store/core.h"

namespace wendrix::store {

// Kept apart from ErrNotFound, so that a caller can tell an artifact that was there but ran out
// from one that never matched.
const Error ErrArtifactExpired("artifact expired");

namespace {

// The first row of a successful job of that name in the pipeline with exactly that path:
// storage path and expiry.
Result<Row> findArtifact(Store& st, const base::Context& ctx, std::int64_t pipeline_id,
                         std::string_view job_name, std::string_view path) {
  // Several successful jobs of one name may have recorded the same path; the lowest artifact id
  // wins, so of rows 12 and 30 it is 12. The callers read the columns by position: 0 is the
  // storage path, 1 the expiry.
  return st.QueryRow(ctx,
                     "SELECT a.storage_path, a.expires_at FROM artifacts a "
                     "JOIN jobs j ON j.id = a.job_id WHERE j.pipeline_id = ? AND j.name = ? "
                     "AND a.path = ? AND j.status = 'success' ORDER BY a.id LIMIT 1",
                     {pipeline_id, job_name, path});
}

}  // namespace

Status AddArtifact(Store& st, const base::Context& ctx, std::int64_t job_id, std::string_view path,
                   std::string_view storage_path, std::int64_t size,
                   std::optional<std::chrono::system_clock::time_point> expires_at) {
  // A default Value stands for "no expiry"; ArtifactForPublish reads an empty text in this column
  // as never expiring.
  Value expiry = expires_at ? Value(timeText(*expires_at)) : Value();
  TRY(st.Exec(ctx,
              "INSERT INTO artifacts (job_id, path, storage_path, size, expires_at) "
              "VALUES (?, ?, ?, ?, ?)",
              {job_id, path, storage_path, size, expiry}));
  return {};
}

Result<std::vector<Artifact>> ListArtifacts(Store& st, const base::Context& ctx,
                                            std::int64_t job_id) {
  std::vector<Artifact> out;
  // The cast compares paths byte by byte, whatever collation the column has: "B.txt" comes before
  // "a.txt". The id settles the order of rows with equal paths.
  TRY(st.Each(ctx,
              "SELECT id, job_id, path, storage_path, size FROM artifacts WHERE job_id = ? "
              "ORDER BY CAST(path AS BLOB), id",
              {job_id}, [&](const Row& r) -> Status {
                out.push_back({r.Int(0), r.Int(1), r.Text(2), r.Text(3), r.Int(4)});
                return {};
              }));
  return out;
}

Result<std::string> ArtifactPath(Store& st, const base::Context& ctx, std::int64_t pipeline_id,
                                 std::string_view job_name, std::string_view path) {
  auto row = TRY(findArtifact(st, ctx, pipeline_id, job_name, path));
  // The expiry is left unread here, so an expired artifact still gives its path.
  return row.Text(0);
}

Result<std::string> ArtifactForPublish(Store& st, const base::Context& ctx,
                                       std::int64_t pipeline_id, std::string_view job_name,
                                       std::string_view path) {
  auto row = TRY(findArtifact(st, ctx, pipeline_id, job_name, path));
  std::string expiry = base::Trim(row.Text(1));
  if (!expiry.empty()) {
    auto at = base::ParseRFC3339(expiry);
    // An expiry that cannot be parsed counts as expired, and so does one equal to the present
    // moment: the time must lie strictly ahead.
    if (!at || !(*at > base::Now())) return Fail(ErrArtifactExpired);
  }
  // Tested after the expiry, so an expired row without a storage path reports ErrArtifactExpired.
  if (row.Text(0).empty()) return Fail(ErrNotFound);
  return row.Text(0);
}

Result<JobOrigin> JobOriginByID(Store& st, const base::Context& ctx, std::int64_t job_id) {
  // The inner join needs both rows: a job whose pipeline row is gone fails just as an unknown job
  // id does.
  auto row = TRY(st.QueryRow(ctx,
                             "SELECT j.pipeline_id, p.created_at FROM jobs j "
                             "JOIN pipelines p ON p.id = j.pipeline_id WHERE j.id = ?",
                             {job_id}));
  return JobOrigin{row.Int(0), row.Time(1)};
}

}  // namespace wendrix::store
