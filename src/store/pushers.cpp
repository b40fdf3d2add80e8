// Commit pushers: the first push of each commit into a repository.
#include "store/pushers.h"

#include <algorithm>

#include "base/utf8.h"
#include "store/core.h"

namespace wendrix::store {

namespace {

// Stores who pushed each commit and reads it back joined with users, so username and avatar come
// from the user's present row, while author name and e-mail are those stored at the push. Both
// lookups start from this select and gather rows through scanPushers, which reads columns by
// position. The inner join leaves out a row whose user is gone.
constexpr std::string_view kPusherSelect =
    "SELECT p.sha, p.user_id, u.username, u.avatar_url, p.author_name, p.author_email "
    "FROM commit_pushers p JOIN users u ON u.id = p.user_id WHERE p.repo_id = ?";

// Well below the database's limit on bound parameters; a page of commits fits in one query.
constexpr std::size_t kShasPerQuery = 500;

// Adds to out without clearing it, so PushersBySHA can merge several batches into one map.
Status scanPushers(Store& st, const base::Context& ctx, const std::string& sql, const Args& args,
                   PusherMap& out) {
  return st.Each(ctx, sql, args, [&](const Row& r) -> Status {
    Pusher p;
    p.UserID = r.Int(1);
    p.Username = r.Text(2);
    p.AvatarURL = r.Text(3);
    p.Name = r.Text(4);
    p.Email = r.Text(5);
    out[r.Text(0)] = std::move(p);
    return {};
  });
}

}  // namespace

Status RememberPushers(Store& st, const base::Context& ctx, std::int64_t repo_id,
                       std::int64_t user_id, const std::vector<PushAuthor>& commits) {
  if (repo_id == 0 || user_id == 0 || commits.empty()) return {};
  // Taken once, so all commits of one push carry the same time.
  std::string at = now();
  return st.Tx(ctx, [&](Conn& c) -> Status {
    for (const PushAuthor& commit : commits) {
      std::string_view sha = base::TrimUnicodeSpace(commit.SHA);
      if (sha.empty()) continue;
      TRY(c.Exec(ctx,
                 "INSERT OR IGNORE INTO commit_pushers (repo_id, sha, user_id, author_name, "
                 "author_email, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                 {repo_id, sha, user_id, commit.Name, commit.Email, at}));
    }
    return {};
  });
}

Result<PusherMap> PushersBySHA(Store& st, const base::Context& ctx, std::int64_t repo_id,
                               const std::vector<std::string>& shas) {
  PusherMap out;
  if (repo_id == 0 || shas.empty()) return out;
  // 1200 ids run as queries of 500, 500 and 200.
  for (std::size_t from = 0; from < shas.size(); from += kShasPerQuery) {
    std::size_t to = std::min(shas.size(), from + kShasPerQuery);
    std::string sql = std::string(kPusherSelect) + " AND p.sha IN (";
    // The repository id comes first because its placeholder, in kPusherSelect, precedes those of
    // the IN list.
    Args args{repo_id};
    for (std::size_t i = from; i < to; ++i) {
      sql += i == from ? "?" : ",?";
      args.emplace_back(shas[i]);
    }
    sql += ")";
    TRY(scanPushers(st, ctx, sql, args, out));
  }
  return out;
}

Result<PusherMap> PushersByRepo(Store& st, const base::Context& ctx, std::int64_t repo_id) {
  PusherMap out;
  TRY(scanPushers(st, ctx, std::string(kPusherSelect), {repo_id}, out));
  return out;
}

}  // namespace wendrix::store
