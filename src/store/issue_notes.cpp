// Comments on issues and the two-way links between related issues.
#include "base/utf8.h"
#include "store/core.h"
#include "store/issues.h"
#include "store/issues_internal.h"

namespace wendrix::store {

namespace detail {

// Stores the comments on issues and the links between related issues. Comment reads share one
// SELECT, which takes the author's name from the users table at the time of reading, and one
// scanner that depends on its column order. Editing checks the text first and then updates with
// the repository in the condition, so a comment id from another repository changes nothing. Links
// are stored in both directions, which lets the lookup search a single column.
const std::string_view kIssueNoteSelect =
    "SELECT n.id, n.repo_id, n.issue_id, n.author_id, u.username, n.body, n.created_at "
    "FROM issue_notes n JOIN users u ON u.id = n.author_id ";

IssueNote scanIssueNote(const Row& row) {
  IssueNote n;
  n.ID = row.Int(0);
  n.RepoID = row.Int(1);
  n.IssueID = row.Int(2);
  n.AuthorID = row.Int(3);
  n.Author = row.Text(4);
  n.Body = row.Text(5);
  n.CreatedAt = row.Time(6);
  return n;
}

}  // namespace detail

namespace {

Result<IssueNote> issueNote(Store& st, const base::Context& ctx, std::int64_t note_id) {
  auto row =
      TRY(st.QueryRow(ctx, std::string(detail::kIssueNoteSelect) + "WHERE n.id = ?", {note_id}));
  return detail::scanIssueNote(row);
}

}  // namespace

Result<IssueNote> AddIssueNote(Store& st, const base::Context& ctx, std::int64_t repo_id,
                               std::int64_t issue_id, std::int64_t author_id,
                               std::string_view body) {
  // The trimmed text is both checked and stored, so surrounding blanks do not count towards the
  // length limit.
  std::string_view b = base::TrimUnicodeSpace(body);
  if (b.empty()) return Fail(Error::Localised("err.issueNote"));
  TRY(detail::checkIssueBody(b));
  // One timestamp serves the comment and the issue, so the two agree exactly.
  std::string at = now();
  auto ins = TRY(st.Exec(ctx,
                         "INSERT INTO issue_notes (repo_id, issue_id, author_id, body, created_at) "
                         "VALUES (?, ?, ?, ?, ?)",
                         {repo_id, issue_id, author_id, b, at}));
  // Best effort: the comment is stored whether or not the issue's time moves.
  (void)st.Exec(ctx, "UPDATE issues SET updated_at = ? WHERE id = ?", {at, issue_id});
  return issueNote(st, ctx, ins.last_insert_id);
}

Result<std::vector<IssueNote>> ListIssueNotes(Store& st, const base::Context& ctx,
                                              std::int64_t issue_id) {
  std::vector<IssueNote> out;
  TRY(st.Each(ctx, std::string(detail::kIssueNoteSelect) + "WHERE n.issue_id = ? ORDER BY n.id",
              {issue_id}, [&](const Row& r) -> Status {
                out.push_back(detail::scanIssueNote(r));
                return {};
              }));
  return out;
}

Result<IssueNote> IssueNoteByID(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                std::int64_t note_id) {
  IssueNote n = TRY(issueNote(st, ctx, note_id));
  // A comment of another repository gives the same error as one that does not exist.
  if (n.RepoID != repo_id) return Fail(ErrNotFound);
  return n;
}

Status UpdateIssueNoteBody(Store& st, const base::Context& ctx, std::int64_t repo_id,
                           std::int64_t note_id, std::string_view body) {
  // Trimming serves only the test for emptiness; the body is measured and stored as given.
  if (base::TrimUnicodeSpace(body).empty()) return Fail(Error::Localised("err.issueNote"));
  TRY(detail::checkIssueBody(body));
  auto res = TRY(st.Exec(ctx, "UPDATE issue_notes SET body = ? WHERE id = ? AND repo_id = ?",
                         {body, note_id, repo_id}));
  if (res.rows_affected == 0) return Fail(ErrNotFound);
  return {};
}

// Writes only if the stored body is still old_text. If two callers both read "a" and the first
// stores "b", the second finds no row with "a" and gets false, so the first change survives. A
// missing comment gives false as well.
Result<bool> SwapIssueNoteBody(Store& st, const base::Context& ctx, std::int64_t repo_id,
                               std::int64_t note_id, std::string_view old_text,
                               std::string_view body) {
  if (base::TrimUnicodeSpace(body).empty()) return Fail(Error::Localised("err.issueNote"));
  TRY(detail::checkIssueBody(body));
  auto res =
      TRY(st.Exec(ctx, "UPDATE issue_notes SET body = ? WHERE id = ? AND repo_id = ? AND body = ?",
                  {body, note_id, repo_id, old_text}));
  return res.rows_affected > 0;
}

// Issues without comments have no entry, so a missing key means 0.
Result<std::map<std::int64_t, std::int64_t>> IssueNoteCounts(Store& st, const base::Context& ctx,
                                                             std::int64_t repo_id) {
  auto rows = TRY(st.Query(
      ctx, "SELECT issue_id, COUNT(*) FROM issue_notes WHERE repo_id = ? GROUP BY issue_id",
      {repo_id}));
  std::map<std::int64_t, std::int64_t> out;
  for (const Row& r : rows) out[r.Int(0)] = r.Int(1);
  return out;
}

Status LinkIssues(Store& st, const base::Context& ctx, std::int64_t repo_id, std::int64_t a,
                  std::int64_t b) {
  // Nothing to link counts as success, not as an error.
  if (a == 0 || b == 0 || a == b) return {};
  // Linking 3 and 5 inserts (3, 5) and (5, 3) in one statement, the numbered parameters being used
  // twice. A pair that is already there is ignored, so linking again does no harm.
  TRY(st.Exec(ctx,
              "INSERT OR IGNORE INTO issue_links (repo_id, a, b) VALUES (?1, ?2, ?3), (?1, ?3, ?2)",
              {repo_id, a, b}));
  return {};
}

Result<std::vector<Issue>> RelatedIssues(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                         std::int64_t issue_id) {
  auto rows = TRY(st.Query(ctx, "SELECT b FROM issue_links WHERE repo_id = ? AND a = ? ORDER BY b",
                           {repo_id, issue_id}));
  std::vector<Issue> out;
  for (const Row& r : rows) {
    // Read within the repository; a linked issue that cannot be read is left out instead of
    // failing the whole list.
    auto is = IssueByID(st, ctx, repo_id, r.Int(0));
    if (is) out.push_back(std::move(*is));
  }
  return out;
}

}  // namespace wendrix::store
