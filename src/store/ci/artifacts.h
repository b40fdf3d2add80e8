// Artifact rows (artifacts.cpp): one row per file a job collected, naming where its copy lies on
// the data disk, and the lookups that hand a successful job's files to later jobs, the JSON API
// and release publishing. The files themselves are the callers'. Uses store and base.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Store;

// One collected file of a job.
struct Artifact {
  std::int64_t ID = 0;
  std::int64_t JobID = 0;
  std::string Path;         // As the job declared it, relative to the workspace.
  std::string StoragePath;  // The full path of the stored copy.
  std::int64_t Size = 0;    // Bytes.
};

// What ArtifactForPublish answers for a file past its expiry (compare with err.Is).
extern const Error ErrArtifactExpired;  // "artifact expired"

// One row; without an expiry the file never expires. The expiry is kept in whole seconds.
Status AddArtifact(Store& st, const base::Context& ctx, std::int64_t job_id, std::string_view path,
                   std::string_view storage_path, std::int64_t size,
                   std::optional<std::chrono::system_clock::time_point> expires_at);
// The job's rows by declared path (byte order); empty when none.
Result<std::vector<Artifact>> ListArtifacts(Store& st, const base::Context& ctx,
                                            std::int64_t job_id);
// The stored copy of the declared path of the job of that name in the pipeline, only when
// that job succeeded; ErrNotFound otherwise. No expiry test.
Result<std::string> ArtifactPath(Store& st, const base::Context& ctx, std::int64_t pipeline_id,
                                 std::string_view job_name, std::string_view path);
// As ArtifactPath, and ErrArtifactExpired unless the expiry is unset (blank) or lies after
// now; an expiry that does not read as a time counts as past.
Result<std::string> ArtifactForPublish(Store& st, const base::Context& ctx,
                                       std::int64_t pipeline_id, std::string_view job_name,
                                       std::string_view path);

// The pipeline of a job found by the job's id alone: the runner names a job's artifact folder
// by these as well as by the id, which the store may hand to a later job.
struct JobOrigin {
  std::int64_t PipelineID = 0;
  base::Time PipelineCreatedAt{};
};
// ErrNotFound when no job has that id.
Result<JobOrigin> JobOriginByID(Store& st, const base::Context& ctx, std::int64_t job_id);

}  // namespace wendrix::store
