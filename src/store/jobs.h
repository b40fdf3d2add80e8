// CI jobs (jobs.cpp, job_rows.cpp): the job record every job reader shares, with its
// pipeline's commit and ref, and the start-up clean-up of jobs a previous process left
// running. Uses store and base.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Row;
class Store;

// A sidecar container of a job; its JSON keys are those of the jobs row's services_json.
struct Service {
  std::string Name;   // "name": the image.
  std::string Alias;  // "alias": the network alias.
  std::vector<std::string> Command;
  std::vector<std::string> Entrypoint;
  std::map<std::string, std::string> Variables;
};

// One jobs row with two columns of its pipeline (commit and ref).
struct Job {
  std::int64_t ID = 0;
  std::int64_t PipelineID = 0;
  std::int64_t RepoID = 0;
  std::string Name;
  std::string Stage;
  int Position = 0;
  std::string Status;  // "queued", "manual", "running", "success", "failed", "canceled", ...
  std::string Image;
  std::string Before;  // Script lines joined with line feeds.
  std::string Script;
  std::string After;
  std::vector<std::string> Needs;
  std::vector<std::string> Optional;
  bool NeedsSet = false;
  std::map<std::string, std::string> Variables;
  std::vector<std::string> ArtifactPaths;
  std::chrono::seconds ArtifactExpire{0};  // 0: no expiry.
  bool AllowFailure = false;
  std::string When;
  std::chrono::seconds Timeout{0};  // 0: the runner's default.
  std::vector<std::string> Tags;
  std::vector<std::string> CachePaths;
  std::string CacheKey;
  std::string ResourceGroup;
  int RetryMax = 0;
  std::vector<std::string> RetryWhen;
  int Attempt = 0;
  std::vector<Service> Services;
  std::string Environment;
  std::string EnvironmentURL;
  bool Interruptible = false;
  bool DoNotInterrupt = false;
  std::string Reason;  // failure_reason.
  std::string Log;
  std::string CommitSHA;  // The pipeline's.
  std::string Ref;        // The pipeline's.
  base::Time StartedAt{};
  base::Time FinishedAt{};
};

// The columns scanJob reads, in its order: jobs "j" joined with pipelines "p" on the pipeline
// id (kJobFrom).
extern const std::string_view kJobColumns;
extern const std::string_view kJobFrom;
// A JSON column that does not decode leaves its field empty; a time that does not parse (NULL
// included) is the zero time.
Job scanJob(const Row& row);

// At start, before any runner: a job still "running" belongs to a process that is gone. Each
// becomes "failed" with the reason "runner_system_failure", a closing line in its log and its
// finish time (only while it is still running). Returns the number of jobs changed; the
// first database failure ends it.
Result<std::int64_t> FailAbandonedJobs(Store& st, const base::Context& ctx);

}  // namespace wendrix::store
