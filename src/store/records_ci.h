// Records of the CI tables that other families read: a stored job with its pipeline's commit
// and ref, the sidecar containers of a job, and a registered (separate) runner, with the row
// readers that every lookup of them shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace wendrix::store {

class Row;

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

// A runner that registered itself (not the built-in one).
struct Runner {
  std::int64_t ID = 0;
  std::string OwnerKind;  // "user" or "group".
  std::int64_t OwnerID = 0;
  std::string Name;
  base::Time CreatedAt{};
  base::Time LastSeen{};  // Zero: never seen (or unreadable).
  std::string Version;
  bool Revoked = false;
  bool Paused = false;
  bool Draining = false;

  // Not revoked and seen less than 90 seconds before now.
  bool Online(base::Time now) const;
};

// The ten columns scanRunner reads, in its order (table runners).
extern const std::string_view kRunnerColumns;
Runner scanRunner(const Row& row);

}  // namespace wendrix::store
