// Merge-request reviews: one row per merge request and user.
#include "store/reviews.h"

#include <array>
#include <utility>

#include "store/core.h"

namespace wendrix::store {

namespace {

// Turns review verdicts into stored words and back through one table, so writing and reading
// cannot drift apart. UpsertReview writes the word with the current time, and ListReviews joins
// the user names and parses the word again. Changing a word here would make rows already stored
// under the old one read as dismissed.
constexpr std::array<std::pair<ReviewStatus, std::string_view>, 4> kReviewStatuses = {{
    {ReviewStatus::kApproved, "approved"},
    {ReviewStatus::kRejected, "rejected"},
    {ReviewStatus::kChanges, "changes"},
    {ReviewStatus::kDismissed, "dismissed"},
}};

}  // namespace

std::string_view ReviewStatusText(ReviewStatus s) {
  for (const auto& [status, text] : kReviewStatuses) {
    if (status == s) return text;
  }
  // Reached only by a value outside the table; stored by UpsertReview, the empty text would read
  // back as dismissed.
  return "";
}

// Exact, case-sensitive match: "approved" gives kApproved, "Approved" gives nullopt.
std::optional<ReviewStatus> ParseReviewStatus(std::string_view text) {
  for (const auto& [status, t] : kReviewStatuses) {
    if (t == text) return status;
  }
  return std::nullopt;
}

Status UpsertReview(Store& st, const base::Context& ctx, std::int64_t repo_id, std::int64_t mr_id,
                    std::int64_t user_id, ReviewStatus status) {
  // The conflict target relies on the table's UNIQUE (mr_id, user_id). Approving and then
  // rejecting leaves one row, "rejected" with the later time; its id and repo_id stay from the
  // first insert.
  TRY(st.Exec(ctx,
              "INSERT INTO reviews (repo_id, mr_id, user_id, status, updated_at) "
              "VALUES (?, ?, ?, ?, ?) ON CONFLICT (mr_id, user_id) DO UPDATE SET "
              "status = excluded.status, updated_at = excluded.updated_at",
              {repo_id, mr_id, user_id, ReviewStatusText(status), now()}));
  return {};
}

Result<std::vector<Review>> ListReviews(Store& st, const base::Context& ctx, std::int64_t mr_id) {
  std::vector<Review> out;
  // Stored times share one form, so text order is time order.
  TRY(st.Each(ctx,
              "SELECT r.user_id, u.username, r.status, r.updated_at FROM reviews r "
              "JOIN users u ON u.id = r.user_id WHERE r.mr_id = ? "
              "ORDER BY r.updated_at, r.user_id",
              {mr_id}, [&](const Row& r) -> Status {
                Review v;
                // Columns are read by position, so these indexes must follow the SELECT's order.
                v.UserID = r.Int(0);
                v.Username = r.Text(1);
                // A verdict this build does not know counts for nothing, like a dismissed one.
                v.Status = ParseReviewStatus(r.Text(2)).value_or(ReviewStatus::kDismissed);
                v.UpdatedAt = r.Time(3);
                out.push_back(std::move(v));
                return {};
              }));
  return out;
}

}  // namespace wendrix::store
