// Merge-request reviews (reviews.cpp): each user's latest verdict on a merge request, without
// history. Who may review and what the verdicts block is the callers' decision. Uses store and
// base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Store;

enum class ReviewStatus {
  kApproved,
  kRejected,
  kChanges,    // Changes asked for; also the author of a suggestion on an open merge request.
  kDismissed,  // A maintainer set the review aside.
};
std::string_view ReviewStatusText(ReviewStatus s);  // "approved", "rejected", ...
std::optional<ReviewStatus> ParseReviewStatus(std::string_view text);

struct Review {
  std::int64_t UserID = 0;
  std::string Username;
  ReviewStatus Status = ReviewStatus::kDismissed;
  base::Time UpdatedAt{};
};

// The user's newest verdict replaces the previous one.
Status UpsertReview(Store& st, const base::Context& ctx, std::int64_t repo_id, std::int64_t mr_id,
                    std::int64_t user_id, ReviewStatus status);
// Oldest verdict first, ties by user id; reviewers without a user row are left out.
Result<std::vector<Review>> ListReviews(Store& st, const base::Context& ctx, std::int64_t mr_id);

}  // namespace wendrix::store
