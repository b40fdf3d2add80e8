// CI pipelines (pipelines.cpp): the pipeline record that every pipeline reader shares. Uses
// store and base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace wendrix::store {

class Row;

// One pipelines row.
struct Pipeline {
  std::int64_t ID = 0;
  std::int64_t RepoID = 0;
  std::string CommitSHA;
  std::string Ref;
  std::string Status;  // "queued", "running", "manual", "success", "failed" or "canceled".
  std::string Source;  // What started it, e.g. "push".
  std::string Actor;
  std::string CommitTitle;
  base::Time CreatedAt{};
  base::Time StartedAt{};   // The zero time while it has not started.
  base::Time FinishedAt{};  // The zero time while it has not finished.
  std::int64_t MRID = 0;    // The merge request of a merge-request pipeline; 0 for others.
  std::string TargetSHA;    // The target branch's commit a merge-request pipeline ran against.
};

// The columns scanPipeline reads, in its order (table alias "p").
extern const std::string_view kPipelineColumns;
// A time column that is NULL or does not parse gives the zero time.
Pipeline scanPipeline(const Row& row);

}  // namespace wendrix::store
