// Merge requests: numbering inside the repository, lookups bound to their repository, the
// lists the pages and push processing use, and the changes of status, options and text.
#include "store/merge_requests.h"

#include <algorithm>

#include "base/utf8.h"
#include "store/core.h"

namespace wendrix::store {

namespace {

// These three texts are the stored values of the status column. The queries below also spell
// 'open' out inside their SQL, so changing kOpen alone would make new status writes disagree with
// what those queries look for.
constexpr std::string_view kOpen = "open";
constexpr std::string_view kMerged = "merged";
constexpr std::string_view kClosed = "closed";

// Glues the shared column list and join to a caller's tail, which may hold an ORDER BY as well as
// the WHERE. The tail becomes SQL text as it stands, so values belong in it as ? placeholders, and
// columns need the m. or u. prefix of the join.
std::string selectMRs(std::string_view where) {
  return "SELECT " + std::string(kMRColumns) + " " + std::string(kMRFrom) + " " +
         std::string(where);
}

// The args must stand in the order of the placeholders in where. No matching row gives an empty
// vector, not an error; a failure while reading gives the error and drops the rows collected so
// far.
Result<std::vector<MergeRequest>> queryMRs(Store& st, const base::Context& ctx,
                                           std::string_view where, const Args& args) {
  std::vector<MergeRequest> out;
  TRY(st.Each(ctx, selectMRs(where), args, [&](const Row& r) -> Status {
    out.push_back(scanMR(r));
    return {};
  }));
  return out;
}

// Works on a connection the caller already holds, so CreateMergeRequest can use it inside its open
// transaction. Both ids must match: an id that exists in another repository gives ErrNotFound,
// just like one that does not exist.
Result<MergeRequest> mrByID(Conn& c, const base::Context& ctx, std::int64_t repo_id,
                            std::int64_t id) {
  auto row = TRY(c.QueryRow(ctx, selectMRs("WHERE m.id = ? AND m.repo_id = ?"), {id, repo_id}));
  return scanMR(row);
}

// The title as stored: cut, never trimmed, and not empty.
Result<std::string> mrTitle(std::string_view title) {
  // The emptiness test runs on the cut text and looks at length alone, so a title of a single
  // space passes.
  std::string t = base::CutRunes(title, kMRTitleMax);
  if (t.empty()) return Fail(Error::Localised("err.mrTitle"));
  return t;
}

// One limit for creation and updates: a description is stored whole or refused, so editing
// only the title can never shorten it.
Status checkDescription(std::string_view description) {
  // Counts code points, not bytes: exactly 20000 characters pass whatever their encoded size, and
  // 20001 are refused.
  if (base::RuneCount(description) > kMRDescriptionMax) {
    return Fail(Error::Localised("err.issueBody"));
  }
  return {};
}

// The open list by one of the two branch columns; any other column finds nothing.
Result<std::vector<MergeRequest>> openMergeRequests(Store& st, const base::Context& ctx,
                                                    std::int64_t repo_id, std::string_view column,
                                                    std::string_view branch) {
  // A column name cannot be bound as a parameter, so it is pasted into the SQL below; this check
  // limits it to two fixed names. A refused column is the error ErrNotFound, whereas a branch
  // without open merge requests gives an empty list.
  if (column != "source_branch" && column != "target_branch") return Fail(ErrNotFound);
  return queryMRs(st, ctx,
                  "WHERE m.repo_id = ? AND m." + std::string(column) +
                      " = ? AND m.status = 'open' ORDER BY m.number",
                  {repo_id, branch});
}

}  // namespace

// The reverse of ParseMRStatus. Closed has no return of its own in the switch but leaves it for
// the last line, so a status added to the enum without a case here would be written as "closed".
std::string_view MRStatusText(MRStatus s) {
  switch (s) {
    case MRStatus::kOpen:
      return kOpen;
    case MRStatus::kMerged:
      return kMerged;
    case MRStatus::kClosed:
      break;
  }
  return kClosed;
}

// Matches the stored texts exactly, case included: "Open" gives nullopt. What an unknown text
// means is left to the caller; scanMR turns it into closed.
std::optional<MRStatus> ParseMRStatus(std::string_view text) {
  if (text == kOpen) return MRStatus::kOpen;
  if (text == kMerged) return MRStatus::kMerged;
  if (text == kClosed) return MRStatus::kClosed;
  return std::nullopt;
}

// scanMR reads these by position, from 0 (m.id) to 18 (m.merged_base). A column put in the middle
// shifts all those after it, so this list and the indexes in scanMR have to change together.
const std::string_view kMRColumns =
    "m.id, m.repo_id, m.number, m.title, m.description, m.source_branch, m.target_branch, "
    "m.author_id, u.username, m.status, m.created_at, m.updated_at, m.draft, m.labels, "
    "m.remove_source_branch, m.squash, m.squash_message, m.merged_head, m.merged_base";
const std::string_view kMRFrom = "FROM merge_requests m JOIN users u ON u.id = m.author_id";

// Both ids have to be full: a recorded head with an empty base gives false, as does an id with
// upper-case digits. The status counts too, so ids still on a row that is no longer merged do not
// make the range known.
bool MergedRangeKnown(const MergeRequest& mr) {
  auto full_id = [](std::string_view id) {
    return (id.size() == 40 || id.size() == 64) && std::all_of(id.begin(), id.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  return mr.Status == MRStatus::kMerged && full_id(mr.MergedHead) && full_id(mr.MergedBase);
}

// The row must come from a query that selects kMRColumns first and in order, since the fields are
// taken by index and not by name.
MergeRequest scanMR(const Row& row) {
  MergeRequest m;
  m.ID = row.Int(0);
  m.RepoID = row.Int(1);
  m.Number = row.Int(2);
  m.Title = row.Text(3);
  m.Description = row.Text(4);
  m.SourceBranch = row.Text(5);
  m.TargetBranch = row.Text(6);
  m.AuthorID = row.Int(7);
  m.Author = row.Text(8);
  // A status this build does not know is not open: nothing treats the merge request as
  // mergeable or as fed by pushes.
  m.Status = ParseMRStatus(row.Text(9)).value_or(MRStatus::kClosed);
  m.CreatedAt = row.Time(10);
  m.UpdatedAt = row.Time(11);
  m.Draft = row.Bool(12);
  m.Labels = row.Text(13);
  m.RemoveSourceBranch = row.Bool(14);
  m.Squash = row.Bool(15);
  m.SquashMessage = row.Text(16);
  m.MergedHead = row.Text(17);
  m.MergedBase = row.Text(18);
  return m;
}

Result<MergeRequest> CreateMergeRequest(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                        std::int64_t author_id, std::string_view title,
                                        std::string_view description,
                                        std::string_view source_branch,
                                        std::string_view target_branch) {
  std::string t = TRY(mrTitle(title));
  TRY(checkDescription(description));
  // The number is taken and used in one statement of a write transaction (BEGIN IMMEDIATE):
  // creations in one repository queue on the lock instead of racing for a number.
  return st.TxValue<MergeRequest>(ctx, [&](Conn& c) -> Result<MergeRequest> {
    // One time for both columns, so a new row has equal creation and update times.
    std::string at = now();
    // MAX without GROUP BY yields one row even when the repository has no merge requests; COALESCE
    // then turns the NULL into 0 and the first number is 1. With 1, 2 and 5 present the next is 6,
    // as gaps are not filled. The numbered parameters let ?1 serve as both the inserted repository
    // and the filter, and ?7 as both times.
    auto ins = TRY(c.Exec(ctx,
                          "INSERT INTO merge_requests (repo_id, number, title, description, "
                          "source_branch, target_branch, author_id, status, created_at, "
                          "updated_at) SELECT ?1, COALESCE(MAX(number), 0) + 1, ?2, ?3, ?4, ?5, "
                          "?6, 'open', ?7, ?7 FROM merge_requests WHERE repo_id = ?1",
                          {repo_id, t, description, source_branch, target_branch, author_id, at}));
    // Read back on the same connection, which sees the row before the commit. This fills in what
    // the insert does not supply, such as the author's user name and the columns left to their
    // defaults.
    return mrByID(c, ctx, repo_id, ins.last_insert_id);
  });
}

Result<MergeRequest> MergeRequestByID(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                      std::int64_t id) {
  auto lease = TRY(st.Acquire(ctx));
  return mrByID(*lease, ctx, repo_id, id);
}

Result<MergeRequest> MergeRequestByNumber(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                          std::int64_t number) {
  auto row =
      TRY(st.QueryRow(ctx, selectMRs("WHERE m.repo_id = ? AND m.number = ?"), {repo_id, number}));
  return scanMR(row);
}

Result<std::vector<MergeRequest>> ListMergeRequests(Store& st, const base::Context& ctx,
                                                    std::int64_t repo_id) {
  // The comparison m.status = 'open' is 1 or 0, so DESC puts open rows first. With 3 and 7 open
  // and 5 and 9 closed, the order is 7, 3, 9, 5.
  return queryMRs(st, ctx, "WHERE m.repo_id = ? ORDER BY m.status = 'open' DESC, m.number DESC",
                  {repo_id});
}

Result<std::vector<MergeRequest>> OpenMergeRequestsBySource(Store& st, const base::Context& ctx,
                                                            std::int64_t repo_id,
                                                            std::string_view branch) {
  return openMergeRequests(st, ctx, repo_id, "source_branch", branch);
}

Result<std::vector<MergeRequest>> OpenMergeRequestsByTarget(Store& st, const base::Context& ctx,
                                                            std::int64_t repo_id,
                                                            std::string_view branch) {
  return openMergeRequests(st, ctx, repo_id, "target_branch", branch);
}

Status SetMergeRequestStatus(Store& st, const base::Context& ctx, std::int64_t id,
                             MRStatus status) {
  // Writes whatever the current status is and leaves merged_head and merged_base alone. Marking a
  // request merged this way records no range; MarkMergeRequestMerged does that.
  TRY(st.Exec(ctx, "UPDATE merge_requests SET status = ?, updated_at = ? WHERE id = ?",
              {MRStatusText(status), now(), id}));
  return {};
}

Result<bool> MoveMergeRequestStatus(Store& st, const base::Context& ctx, std::int64_t id,
                                    MRStatus from, MRStatus to) {
  // The old status is tested in the same statement that writes the new one, so no other writer can
  // come between the two. If from equals to, a matching row still counts as changed: its update
  // time moves and the answer is true.
  auto done = TRY(st.Exec(ctx,
                          "UPDATE merge_requests SET status = ?, updated_at = ? "
                          "WHERE id = ? AND status = ?",
                          {MRStatusText(to), now(), id, MRStatusText(from)}));
  return done.rows_affected == 1;
}

Result<bool> MarkMergeRequestMerged(Store& st, const base::Context& ctx, std::int64_t id,
                                    std::string_view head, std::string_view base) {
  // Status and both ids land in one update, so a reader never sees the request merged by this call
  // without its range. The ids are stored as given; MergedRangeKnown checks their form when they
  // are used.
  auto done = TRY(st.Exec(
      ctx,
      "UPDATE merge_requests SET status = ?, merged_head = ?, merged_base = ?, "
      "updated_at = ? WHERE id = ? AND status = ?",
      {MRStatusText(MRStatus::kMerged), head, base, now(), id, MRStatusText(MRStatus::kOpen)}));
  return done.rows_affected == 1;
}

Status SetMergeOptions(Store& st, const base::Context& ctx, std::int64_t id,
                       bool remove_source_branch, bool squash, std::string_view squash_message) {
  // All three options are overwritten together, so a caller changing one has to pass the current
  // values of the others.
  TRY(st.Exec(ctx,
              "UPDATE merge_requests SET remove_source_branch = ?, squash = ?, "
              "squash_message = ?, updated_at = ? WHERE id = ?",
              {remove_source_branch, squash, base::CutRunes(squash_message, kMRSquashMessageMax),
               now(), id}));
  return {};
}

Status SetDraft(Store& st, const base::Context& ctx, std::int64_t id, bool draft) {
  TRY(st.Exec(ctx, "UPDATE merge_requests SET draft = ?, updated_at = ? WHERE id = ?",
              {draft, now(), id}));
  return {};
}

Result<MRTexts> UpdateMergeRequest(Store& st, const base::Context& ctx, std::int64_t id,
                                   std::string_view title, std::string_view description,
                                   std::string_view labels) {
  // Title and description are both checked before the write, so a refusal of either leaves the row
  // untouched. A title of 250 characters is stored, and returned, as its first 200. The
  // description is not returned because it is stored exactly as passed.
  MRTexts stored{TRY(mrTitle(title)), base::CutRunes(labels, kMRLabelsMax)};
  TRY(checkDescription(description));
  TRY(st.Exec(ctx,
              "UPDATE merge_requests SET title = ?, description = ?, labels = ?, updated_at = ? "
              "WHERE id = ?",
              {stored.Title, description, stored.Labels, now(), id}));
  return stored;
}

Result<bool> SwapMRDescription(Store& st, const base::Context& ctx, std::int64_t id,
                               std::string_view old_text, std::string_view description) {
  TRY(checkDescription(description));
  // Comparing the old text in the WHERE keeps one edit from overwriting another. If two callers
  // read the same text and the first stores a different one, the second no longer matches, gets
  // false and has to read again.
  auto res = TRY(st.Exec(ctx,
                         "UPDATE merge_requests SET description = ?, updated_at = ? "
                         "WHERE id = ? AND description = ?",
                         {description, now(), id, old_text}));
  return res.rows_affected > 0;
}

Status RenameOpenMRBranches(Store& st, const base::Context& ctx, std::int64_t repo_id,
                            std::string_view old_name, std::string_view new_name) {
  // Taken once so that both updates stamp the same time.
  std::string at = now();
  // Both ends move together: a failure leaves neither renamed.
  return st.Tx(ctx, [&](Conn& c) -> Status {
    // Source and target are matched separately, so a request is changed only at the end that names
    // the branch. Renaming dev to next turns dev into main to next into main, and feature into dev
    // to feature into next.
    TRY(c.Exec(ctx,
               "UPDATE merge_requests SET source_branch = ?, updated_at = ? "
               "WHERE repo_id = ? AND source_branch = ? AND status = 'open'",
               {new_name, at, repo_id, old_name}));
    TRY(c.Exec(ctx,
               "UPDATE merge_requests SET target_branch = ?, updated_at = ? "
               "WHERE repo_id = ? AND target_branch = ? AND status = 'open'",
               {new_name, at, repo_id, old_name}));
    return {};
  });
}

}  // namespace wendrix::store
