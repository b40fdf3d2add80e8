// CI pipelines (pipelines.cpp): the pipeline record that every pipeline reader shares, opening
// one pipeline per trigger (push deduplication and adoption of a push pipeline by a merge
// request), recording a pipeline file that could not be used as a failed pipeline with the one
// synthetic job "wend-ci-cd", and the lookups and lists, a merge request's among them. Uses
// store, base and the jobs family.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/ci/jobs.h"

namespace wendrix::store {

class Row;
class Store;

// The states of a pipeline; kUnknown stands for an empty or unrecognised stored text.
enum class PipelineStatus { kUnknown, kQueued, kRunning, kManual, kSuccess, kFailed, kCanceled };
std::string_view PipelineStatusText(PipelineStatus s);  // "queued", ...; "" for kUnknown.
PipelineStatus ParsePipelineStatus(std::string_view text);
// "success", "failed" and "canceled".
bool PipelineFinished(PipelineStatus s);

// The sources that start pipelines.
inline constexpr std::string_view kSourcePush = "push";
inline constexpr std::string_view kSourceWeb = "web";
inline constexpr std::string_view kSourceAPI = "api";
inline constexpr std::string_view kSourceMergeRequest = "merge_request_event";

// The name of the one job of a pipeline whose pipeline file could not be used.
inline constexpr std::string_view kConfigFailureJob = "wend-ci-cd";

// Whether a pipeline's jobs are the one synthetic job of a recorded pipeline-file failure
// (RecordConfigFailure), whose log is the failure's message: its name, image, script and
// position, as the stale-manual expiry tests them.
bool IsConfigFailure(const std::vector<Job>& jobs);

// One pipelines row.
struct Pipeline {
  std::int64_t ID = 0;
  std::int64_t RepoID = 0;
  std::string CommitSHA;
  std::string Ref;  // Full ref name; a merge-request pipeline carries its source branch.
  PipelineStatus Status = PipelineStatus::kUnknown;
  // The stored status text when it is none of the known ones (Status kUnknown), so pages and the
  // API can show it as it stands; empty otherwise.
  std::string OtherStatus;
  std::string Source;  // "push", "web", "api" or "merge_request_event".
  std::string Actor;
  std::string CommitTitle;
  base::Time CreatedAt{};
  base::Time StartedAt{};   // The zero time while it has not started.
  base::Time FinishedAt{};  // The zero time while it has not finished.
  std::int64_t MRID = 0;    // The merge request of a merge-request pipeline; 0 for others.
  std::string TargetSHA;    // The target branch's commit a merge-request pipeline ran against.
};

// The status as stored: the known status's text, or the unknown text as it stands.
inline std::string_view StoredStatus(const Pipeline& p) {
  return p.Status == PipelineStatus::kUnknown ? std::string_view(p.OtherStatus)
                                              : PipelineStatusText(p.Status);
}

// The columns scanPipeline reads, in its order (table alias "p").
extern const std::string_view kPipelineColumns;
// A time column that is NULL or does not parse gives the zero time.
Pipeline scanPipeline(const Row& row);

// What one trigger is: at most one pipeline exists per key. An empty source counts as "push",
// MRID 0 as no merge request, an empty TargetSHA as no target commit.
struct PipelineKey {
  std::int64_t RepoID = 0;
  std::string CommitSHA;
  std::string Ref;
  std::string Source;
  std::int64_t MRID = 0;
  std::string TargetSHA;
};

// The pipeline an opening answers with, and whether the call created it.
struct OpenedPipeline {
  std::int64_t ID = 0;
  bool Created = false;
};

// Opens the pipeline of a trigger with its jobs, in one transaction; a trigger that already
// has one gets it back (Created false): the oldest with the same key; for a push without merge
// request the newest push pipeline of the commit and ref whatever merge request adopted it;
// for a merge request a push pipeline of the commit and ref whose jobs have the same names,
// stages, images, scripts, when and allow-failure flags, which it then adopts. Concurrent
// openings of one trigger leave one pipeline. A failing job list leaves nothing.
Result<OpenedPipeline> OpenPipeline(Store& st, const base::Context& ctx, const PipelineKey& key,
                                    std::string_view actor, std::string_view commit_title,
                                    const std::vector<NewJob>& jobs);
// Records a pipeline file that could not be used: a "failed" pipeline with the one failed job
// "wend-ci-cd" whose log is the message, unless the trigger already has a pipeline (as
// OpenPipeline finds it; a merge request adopts such a failed push pipeline).
Result<OpenedPipeline> RecordConfigFailure(Store& st, const base::Context& ctx,
                                           const PipelineKey& key, std::string_view message);
// A new "queued" pipeline without any duplicate test, with the source as given, no merge
// request and no target commit.
Result<std::int64_t> CreatePipeline(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                    std::string_view commit_sha, std::string_view ref,
                                    std::string_view source, std::string_view actor,
                                    std::string_view commit_title, const std::vector<NewJob>& jobs);

// What FindPipelines keeps.
struct PipelineFilter {
  // A commit-id prefix; letters in any case. A text that is not hexadecimal matches nothing.
  std::string SHA;
  std::vector<std::string> Refs;  // Full ref names; with MRID, any of the two conditions.
  std::int64_t MRID = 0;
};

// Up to 50, newest first.
Result<std::vector<Pipeline>> ListPipelines(Store& st, const base::Context& ctx,
                                            std::int64_t repo_id);
Result<std::vector<Pipeline>> FindPipelines(Store& st, const base::Context& ctx,
                                            std::int64_t repo_id, const PipelineFilter& filter);
// The newest pipeline of the exact commit; ErrNotFound when there is none.
Result<Pipeline> LatestPipelineByCommit(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                        std::string_view commit_sha);
// ErrNotFound unless the pipeline belongs to the repository.
Result<Pipeline> PipelineByID(Store& st, const base::Context& ctx, std::int64_t repo_id,
                              std::int64_t pipeline_id);

// A merge request's pipelines in its repository, oldest first.
Result<std::vector<Pipeline>> PipelinesForMR(Store& st, const base::Context& ctx,
                                             std::int64_t repo_id, std::int64_t mr_id);
// The newest of them; ErrNotFound when there is none yet.
Result<Pipeline> LatestMergePipeline(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                     std::int64_t mr_id);
Status AttachPipelineMR(Store& st, const base::Context& ctx, std::int64_t pipeline_id,
                        std::int64_t mr_id);

}  // namespace wendrix::store
