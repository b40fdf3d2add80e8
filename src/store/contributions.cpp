// Contribution records behind a person's activity calendar: one row per repository, kind and
// reference, and a mark per repository whose history was filled in from git.
#include "store/contributions.h"

#include "store/core.h"

namespace wendrix::store {

// The batch runs in one transaction, so a failed insert rolls back the items before it; an empty
// list returns without taking the write lock.
Status AddContributions(Store& st, const base::Context& ctx,
                        const std::vector<Contribution>& items) {
  if (items.empty()) return {};
  return st.Tx(ctx, [&](Conn& c) -> Status {
    for (const Contribution& item : items) {
      // An item without a user, repository, kind or reference is skipped silently and the rest of
      // the batch still goes in.
      if (item.UserID == 0 || item.RepoID == 0 || item.Kind.empty() || item.Ref.empty()) continue;
      std::string at = base::IsZero(item.At) ? now() : timeText(item.At);
      // OR IGNORE keeps the row already there: recording the same commit again for another user or
      // time changes neither.
      TRY(c.Exec(ctx,
                 "INSERT OR IGNORE INTO contributions (user_id, repo_id, kind, ref, occurred_at) "
                 "VALUES (?, ?, ?, ?, ?)",
                 {item.UserID, item.RepoID, item.Kind, item.Ref, at}));
    }
    return {};
  });
}

Result<std::vector<base::Time>> ContributionTimes(Store& st, const base::Context& ctx,
                                                  std::int64_t user_id,
                                                  const std::vector<std::int64_t>& repo_ids,
                                                  base::Time since) {
  std::vector<base::Time> out;
  if (repo_ids.empty()) return out;
  InClause in = inClause(repo_ids);
  // Stored times are UTC text of whole seconds, so comparing text compares times. A since of
  // 10:00:00.7 is cut to 10:00:00 and still matches a row of that second.
  std::string sql =
      "SELECT occurred_at FROM contributions WHERE occurred_at >= ? AND repo_id IN (" +
      in.placeholders + ")";
  // Arguments bind by position: since first, then the ids, then the user, whose condition is
  // appended last.
  Args args{timeText(since)};
  args.insert(args.end(), in.args.begin(), in.args.end());
  if (user_id != 0) {
    sql += " AND user_id = ?";
    args.emplace_back(user_id);
  }
  TRY(st.Each(ctx, sql, args, [&](const Row& r) -> Status {
    out.push_back(r.Time(0));
    return {};
  }));
  return out;
}

Result<bool> ContributionSynced(Store& st, const base::Context& ctx, std::int64_t repo_id) {
  // COUNT gives a row even when nothing matches, so an unmarked repository answers false, not
  // ErrNotFound.
  auto row =
      TRY(st.QueryRow(ctx, "SELECT COUNT(*) FROM contribution_sync WHERE repo_id = ?", {repo_id}));
  return row.Int(0) > 0;
}

Status MarkContributionSynced(Store& st, const base::Context& ctx, std::int64_t repo_id) {
  TRY(st.Exec(ctx, "INSERT OR REPLACE INTO contribution_sync (repo_id, synced_at) VALUES (?, ?)",
              {repo_id, now()}));
  return {};
}

// The mark goes with the records; otherwise ContributionSynced would still answer true for a
// repository whose records are gone.
Status DropContributions(Store& st, const base::Context& ctx, std::int64_t repo_id) {
  TRY(st.Exec(ctx, "DELETE FROM contributions WHERE repo_id = ?", {repo_id}));
  TRY(st.Exec(ctx, "DELETE FROM contribution_sync WHERE repo_id = ?", {repo_id}));
  return {};
}

}  // namespace wendrix::store
