// Stars of repositories.
#include "store/stars.h"

#include <string>
#include <vector>

#include "store/core.h"

namespace wendrix::store {

// Sets or clears one user's star and gathers star data for a list of repositories. SetStar can be
// repeated in either direction, since removing a missing star also succeeds. StarInfo groups the
// counts in SQL, then looks up the viewer's own stars among the same ids.
Status SetStar(Store& st, const base::Context& ctx, std::int64_t user_id, std::int64_t repo_id,
               bool star) {
  if (star) {
    // Starring twice keeps the first time.
    TRY(st.Exec(ctx,
                "INSERT INTO stars (user_id, repo_id, created_at) VALUES (?, ?, ?) "
                "ON CONFLICT (user_id, repo_id) DO NOTHING",
                {user_id, repo_id, now()}));
  } else {
    TRY(st.Exec(ctx, "DELETE FROM stars WHERE user_id = ? AND repo_id = ?", {user_id, repo_id}));
  }
  return {};
}

Result<StarCounts> StarInfo(Store& st, const base::Context& ctx, std::int64_t viewer_id,
                            const std::vector<std::int64_t>& repo_ids) {
  StarCounts out;
  // No ids means empty maps, without borrowing a connection.
  if (repo_ids.empty()) return out;
  auto lease = TRY(st.Acquire(ctx));
  InClause in = inClause(repo_ids);
  TRY(lease->Each(ctx,
                  "SELECT repo_id, COUNT(*) FROM stars WHERE repo_id IN (" + in.placeholders +
                      ") GROUP BY repo_id",
                  in.args, [&](const Row& r) -> Status {
                    out.Counts[r.Int(0)] = r.Int(1);
                    return {};
                  }));
  // Viewer id 0 stands for an anonymous viewer and leaves Starred empty.
  if (viewer_id != 0) {
    // Arguments bind in placeholder order, so the viewer precedes the list: viewer 7 with
    // repositories 3 and 5 binds 7, 3, 5.
    Args args{viewer_id};
    args.insert(args.end(), in.args.begin(), in.args.end());
    TRY(lease->Each(
        ctx, "SELECT repo_id FROM stars WHERE user_id = ? AND repo_id IN (" + in.placeholders + ")",
        args, [&](const Row& r) -> Status {
          out.Starred[r.Int(0)] = true;
          return {};
        }));
  }
  return out;
}

}  // namespace wendrix::store
