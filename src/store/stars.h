// Stars of repositories (stars.cpp). Uses store and base.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::store {

class Store;

// Star counts of a list of repositories: repositories without stars are absent from Counts;
// Starred holds the ones the viewer starred (empty for an anonymous viewer).
struct StarCounts {
  std::unordered_map<std::int64_t, std::int64_t> Counts;
  std::unordered_map<std::int64_t, bool> Starred;
};

Status SetStar(Store& st, const base::Context& ctx, std::int64_t user_id, std::int64_t repo_id,
               bool star);
Result<StarCounts> StarInfo(Store& st, const base::Context& ctx, std::int64_t viewer_id,
                            const std::vector<std::int64_t>& repo_ids);

}  // namespace wendrix::store
