// Contribution records behind a person's activity calendar (contributions.cpp). Uses store
// and base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Store;

// One activity record, unique per repository, kind and reference.
struct Contribution {
  std::int64_t UserID = 0;
  std::int64_t RepoID = 0;
  std::string Kind;  // "commit", "tag", "merge_request" or "comment".
  std::string Ref;   // What it refers to, e.g. a commit id.
  base::Time At{};   // The zero time means now.
};

// Records each item once per repository, kind and ref; all or nothing.
Status AddContributions(Store& st, const base::Context& ctx,
                        const std::vector<Contribution>& items);
// Times of the contributions in the repositories at or after since; user_id 0: every user's.
Result<std::vector<base::Time>> ContributionTimes(Store& st, const base::Context& ctx,
                                                  std::int64_t user_id,
                                                  const std::vector<std::int64_t>& repo_ids,
                                                  base::Time since);
Result<bool> ContributionSynced(Store& st, const base::Context& ctx, std::int64_t repo_id);
Status MarkContributionSynced(Store& st, const base::Context& ctx, std::int64_t repo_id);
Status DropContributions(Store& st, const base::Context& ctx, std::int64_t repo_id);

}  // namespace wendrix::store
