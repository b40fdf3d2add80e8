// Merge blockers (mr_blocks.cpp): the translated reasons why an open merge request cannot be
// merged yet, for the merge-request page and the merge itself: its draft flag, its pipeline
// (a dry run of the pipeline it would get tells whether one is still to come), its reviews and
// a conflict between its branches. Uses ci_plan, reviews, the git layer and the store's
// merge-request and job families.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace wendrix::http {
class Request;
}  // namespace wendrix::http

namespace wendrix::store {
struct MergeRequest;
struct Repo;
}  // namespace wendrix::store

namespace wendrix::server {

class Server;

// Everything that blocks the merge, in this order: draft, pipeline (CI on and a storage path
// set), reviews, conflict (a storage path set). Empty for a merge request that is not open.
std::vector<std::string> mergeBlocks(Server& srv, http::Request& r, const store::Repo& repo,
                                     const store::MergeRequest& mr);

// At most one text: the merge request waits for a pipeline, its newest pipeline still runs, or
// a job failed that may not. Only the jobs count, not the pipeline's stored status.
std::vector<std::string> pipelineBlocks(Server& srv, http::Request& r, const store::Repo& repo,
                                        const store::MergeRequest& mr);

struct BranchConflict {
  bool Conflict = false;
  bool Known = false;  // Both branches exist and git could tell.
};
// Whether merging the source branch into the target would conflict.
BranchConflict branchConflict(Server& srv, const base::Context& ctx, const std::string& dir,
                              std::string_view target, std::string_view source);

}  // namespace wendrix::server
