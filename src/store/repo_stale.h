// A repository's own expiry of manual CI jobs waiting too long (repo_stale.cpp): -1 means
// the instance setting applies, 0 never, 1 to 3650 a number of days. Uses store.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::store {

class Store;

Result<std::int64_t> RepoStaleManualDays(Store& st, const base::Context& ctx, std::int64_t repo_id);
// Values outside -1 to 3650 are the caller's to refuse.
Status SetRepoStaleManualDays(Store& st, const base::Context& ctx, std::int64_t repo_id,
                              std::int64_t days);

}  // namespace wendrix::store
