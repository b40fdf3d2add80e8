// The job rows a run reads and writes, kept in the store's pipeline, job and artifact families.
#include "runner/runner.h"
#include "store/ci/artifacts.h"
#include "store/ci/jobs.h"

namespace wendrix::runner {

namespace {

// Adapts the store's free functions to the JobRows interface a run works with. Each call goes
// straight to the store with the caller's arguments; the adapter caches nothing, and a store error
// goes back to the caller without being logged here.
class storeRows : public JobRows {
 public:
  explicit storeRows(store::Store& st) : st_(st) {}

  Result<std::vector<PipelineJob>> PipelineJobs(const base::Context& ctx,
                                                std::int64_t pipeline_id) override {
    // A failed lookup returns its error from here; a pipeline without jobs gives an empty list,
    // not an error.
    auto jobs = TRY(store::JobsByPipeline(st_, ctx, pipeline_id));
    std::vector<PipelineJob> out;
    out.reserve(jobs.size());
    // Only kSuccess becomes true: a failed, skipped or still running job gives false alike. The
    // moves empty the local rows, so jobs must not be read after this loop.
    for (auto& j : jobs)
      out.push_back({std::move(j.Name), std::move(j.Stage), j.Status == store::JobStatus::kSuccess,
                     std::move(j.ArtifactPaths)});
    return out;
  }

  Result<std::string> ArtifactPath(const base::Context& ctx, std::int64_t pipeline_id,
                                   std::string_view job_name, std::string_view path) override {
    return store::ArtifactPath(st_, ctx, pipeline_id, job_name, path);
  }

  Status AddArtifact(const base::Context& ctx, std::int64_t job_id, std::string_view path,
                     std::string_view storage_path, std::int64_t size,
                     std::optional<std::chrono::system_clock::time_point> expires) override {
    return store::AddArtifact(st_, ctx, job_id, path, storage_path, size, expires);
  }

  Status AppendJobLog(const base::Context& ctx, std::int64_t job_id,
                      std::string_view text) override {
    return store::AppendJobLog(st_, ctx, job_id, text);
  }

 private:
  // Not owned: the store must outlive every pointer StoreRows hands out, since sharing the adapter
  // does not keep the store alive.
  store::Store& st_;
};

}  // namespace

std::shared_ptr<JobRows> StoreRows(store::Store& st) { return std::make_shared<storeRows>(st); }

}  // namespace wendrix::runner
