// Fork links (forks.cpp): which repository a fork was copied from, and which fork branch feeds
// a merge request opened upstream from a fork. Deleting a repository hands its forks to its
// own upstream (none when it is no fork) and clears the fork source of the merge requests it
// fed (repos.cpp). Fetching and mirroring are the callers' work. Uses store and base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::store {

class Store;

// An open merge request upstream fed by a fork's branch.
struct ForkMR {
  std::int64_t MRID = 0;
  std::int64_t UpstreamID = 0;  // The repository the merge request lives in.
  std::int64_t Number = 0;      // Its number there.
  std::string Mirror;           // Its source branch there: "forks/<fork id>/<fork branch>".
  std::int64_t AuthorID = 0;    // Who opened it.
};

// Where a merge request's commits come from: a fork and its branch, or 0 and empty for a
// merge request that is not from a fork.
struct ForkSource {
  std::int64_t RepoID = 0;
  std::string Branch;
};

// A missing fork row is no error.
Status SetForkOf(Store& st, const base::Context& ctx, std::int64_t fork_id,
                 std::int64_t upstream_id);
// The upstream's id, 0 for a repository that is no fork; ErrNotFound for a missing one.
Result<std::int64_t> ForkOf(Store& st, const base::Context& ctx, std::int64_t repo_id);
// The forks of the repository, by id.
Result<std::vector<std::int64_t>> ForkIDs(Store& st, const base::Context& ctx,
                                          std::int64_t upstream_id);
// A missing merge request is no error.
Status SetMRForkSource(Store& st, const base::Context& ctx, std::int64_t mr_id,
                       std::int64_t fork_id, std::string_view fork_branch);
// ErrNotFound for a missing merge request.
Result<ForkSource> MRForkSource(Store& st, const base::Context& ctx, std::int64_t mr_id);
// The open merge requests, in any repository, fed by exactly that branch of that fork.
Result<std::vector<ForkMR>> OpenForkMRs(Store& st, const base::Context& ctx, std::int64_t fork_id,
                                        std::string_view fork_branch);

}  // namespace wendrix::store
