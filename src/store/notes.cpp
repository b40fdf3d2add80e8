// Merge-request notes with their contribution rows.
#include "store/notes.h"

#include "base/utf8.h"
#include "store/core.h"

namespace wendrix::store {

namespace {

// What insertNote writes besides the body.
struct NotePlace {
  // The views here point into the caller's arguments, which must outlive the insertNote call.
  std::string_view file_path;
  int line_start = 0;
  int line_end = 0;
  std::string_view suggestion;
  std::string_view base_text;
  std::int64_t parent_id = 0;
};

// Trims before cutting, so white space around the text does not use up the limit: three spaces and
// then 4000 characters keep all 4000 under kNoteMax.
Result<std::string> noteBody(std::string_view body, std::size_t limit) {
  std::string_view trimmed = base::TrimUnicodeSpace(body);
  if (trimmed.empty()) return Fail(Error::Localised("err.noteEmpty"));
  return base::CutRunes(trimmed, limit);
}

// The note and its contribution, inside the caller's transaction.
Result<Note> insertNote(Conn& c, const base::Context& ctx, std::int64_t repo_id, std::int64_t mr_id,
                        std::int64_t author_id, std::string body, const NotePlace& at) {
  // Taken once, so the note, its contribution and the returned Note carry the same time.
  std::string created = now();
  auto ins = TRY(c.Exec(ctx,
                        "INSERT INTO notes (repo_id, mr_id, author_id, body, created_at, "
                        "file_path, line_start, line_end, suggestion, base_text, parent_id) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {repo_id, mr_id, author_id, body, created, at.file_path, at.line_start,
                         at.line_end, at.suggestion, at.base_text, at.parent_id}));
  Note n;
  n.ID = ins.last_insert_id;
  // Has to follow the note's insert, because ref is built from the new id: note 12 gives
  // "note:12". OR IGNORE lets the note stand when a contribution that clashes with a unique key is
  // already there.
  TRY(c.Exec(ctx,
             "INSERT OR IGNORE INTO contributions (user_id, repo_id, kind, ref, occurred_at) "
             "VALUES (?, ?, 'comment', ?, ?)",
             {author_id, repo_id, "note:" + std::to_string(n.ID), created}));
  n.RepoID = repo_id;
  n.MRID = mr_id;
  n.AuthorID = author_id;
  // The move comes after the insert above, which still reads body.
  n.Body = std::move(body);
  n.FilePath = std::string(at.file_path);
  n.LineStart = at.line_start;
  n.LineEnd = at.line_end;
  n.Suggestion = std::string(at.suggestion);
  n.BaseText = std::string(at.base_text);
  n.ParentID = at.parent_id;
  n.CreatedAt = base::ParseStoredTime(created);
  return n;
}

}  // namespace

// The path is tested first, then the parent. The add functions never set both: AddLineNote passes
// parent 0 and AddReply leaves the path empty.
NoteKind Note::Kind() const {
  if (!FilePath.empty()) return NoteKind::kLine;
  if (ParentID != 0) return NoteKind::kReply;
  return NoteKind::kGeneral;
}

// scanNote reads by position, from n.id at 0 to n.created_at at 12. A column put in the middle
// shifts every index after it, so change both together.
const std::string_view kNoteColumns =
    "n.id, n.repo_id, n.mr_id, n.author_id, u.username, n.body, n.file_path, n.line_start, "
    "n.line_end, n.suggestion, n.base_text, n.parent_id, n.created_at";
const std::string_view kNoteFrom = "FROM notes n JOIN users u ON u.id = n.author_id";

Note scanNote(const Row& row) {
  Note n;
  n.ID = row.Int(0);
  n.RepoID = row.Int(1);
  n.MRID = row.Int(2);
  n.AuthorID = row.Int(3);
  n.Author = row.Text(4);
  n.Body = row.Text(5);
  n.FilePath = row.Text(6);
  n.LineStart = static_cast<int>(row.Int(7));
  n.LineEnd = static_cast<int>(row.Int(8));
  n.Suggestion = row.Text(9);
  n.BaseText = row.Text(10);
  n.ParentID = row.Int(11);
  n.CreatedAt = row.Time(12);
  return n;
}

Result<Note> AddNote(Store& st, const base::Context& ctx, std::int64_t repo_id, std::int64_t mr_id,
                     std::int64_t author_id, std::string_view body) {
  // Checked before the transaction starts, so an empty body fails without touching the database.
  std::string b = TRY(noteBody(body, kNoteMax));
  return st.TxValue<Note>(
      ctx, [&](Conn& c) { return insertNote(c, ctx, repo_id, mr_id, author_id, b, NotePlace{}); });
}

Result<Note> AddReply(Store& st, const base::Context& ctx, std::int64_t repo_id, std::int64_t mr_id,
                      std::int64_t author_id, std::int64_t parent_id, std::string_view body) {
  std::string b = TRY(noteBody(body, kNoteMax));
  // The parent is looked up in the transaction that inserts the reply, so the check and the write
  // belong together.
  return st.TxValue<Note>(ctx, [&](Conn& c) -> Result<Note> {
    // Replies stay one level deep and inside their own thread.
    auto parent = c.QueryRow(ctx, "SELECT mr_id, parent_id FROM notes WHERE id = ? AND repo_id = ?",
                             {parent_id, repo_id});
    // The missing row is tested first, since the other conditions read it. If note 8 answers note
    // 7, a reply to 7 passes, but one to 8 is refused because its parent_id is 7, not 0.
    if (!parent || parent->Int(0) != mr_id || parent->Int(1) != 0) {
      return Fail(Error::Localised("err.noteParent"));
    }
    NotePlace at;
    at.parent_id = parent_id;
    return insertNote(c, ctx, repo_id, mr_id, author_id, b, at);
  });
}

Result<Note> AddLineNote(Store& st, const base::Context& ctx, std::int64_t repo_id,
                         std::int64_t mr_id, std::int64_t author_id, std::string_view body,
                         std::string_view file_path, int line_start, int line_end,
                         std::string_view suggestion, std::string_view base_text) {
  // One line is a valid range: 5 to 5 passes, while 5 to 4 and 0 to 3 fail. The path is required
  // because Kind() knows a line note by it alone.
  if (file_path.empty() || line_start < 1 || line_end < line_start) {
    return Fail(Error::Localised("err.sugLines"));
  }
  std::string b = TRY(noteBody(body, kLineNoteMax));
  // Filled by position in NotePlace's field order, the last 0 being parent_id. The two line
  // numbers are both int, so swapping them would still compile.
  NotePlace at{file_path, line_start, line_end, suggestion, base_text, 0};
  return st.TxValue<Note>(
      ctx, [&](Conn& c) { return insertNote(c, ctx, repo_id, mr_id, author_id, b, at); });
}

Result<std::vector<Note>> ListNotes(Store& st, const base::Context& ctx, std::int64_t mr_id) {
  std::vector<Note> out;
  TRY(st.Each(ctx,
              "SELECT " + std::string(kNoteColumns) + " " + std::string(kNoteFrom) +
                  " WHERE n.mr_id = ? ORDER BY n.id",
              {mr_id}, [&](const Row& r) -> Status {
                out.push_back(scanNote(r));
                return {};
              }));
  return out;
}

Result<Note> NoteByID(Store& st, const base::Context& ctx, std::int64_t repo_id,
                      std::int64_t note_id) {
  // The repository is part of the condition, so an id from another repository finds no row and TRY
  // returns the error.
  auto row = TRY(st.QueryRow(ctx,
                             "SELECT " + std::string(kNoteColumns) + " " + std::string(kNoteFrom) +
                                 " WHERE n.id = ? AND n.repo_id = ?",
                             {note_id, repo_id}));
  return scanNote(row);
}

Status UpdateNoteBody(Store& st, const base::Context& ctx, std::int64_t repo_id,
                      std::int64_t note_id, std::string_view body) {
  // Trimming serves only this test; the text is stored with its outer white space, unlike a new
  // note's.
  if (base::TrimUnicodeSpace(body).empty()) return Fail(Error::Localised("err.noteEmpty"));
  // The limit is the same for each kind of note, so a general note, cut to 4000 characters when
  // added, may grow to 20000 by an edit.
  if (base::RuneCount(body) > kNoteEditMax) return Fail(Error::Localised("err.issueBody"));
  auto res = TRY(st.Exec(ctx, "UPDATE notes SET body = ? WHERE id = ? AND repo_id = ?",
                         {body, note_id, repo_id}));
  // SQLite counts the rows an UPDATE matches, even when the value stays the same, so saving an
  // unchanged body still succeeds.
  if (res.rows_affected == 0) return Fail(ErrNotFound);
  return {};
}

Result<bool> SwapNoteBody(Store& st, const base::Context& ctx, std::int64_t repo_id,
                          std::int64_t note_id, std::string_view old_text, std::string_view body) {
  if (base::TrimUnicodeSpace(body).empty()) return Fail(Error::Localised("err.noteEmpty"));
  if (base::RuneCount(body) > kNoteEditMax) return Fail(Error::Localised("err.issueBody"));
  // Comparing and writing in one statement leaves no gap for another edit. If two callers both
  // read "a" and the first stores "b", the second no longer matches and gets false, and "b" stays.
  auto res = TRY(st.Exec(ctx, "UPDATE notes SET body = ? WHERE id = ? AND repo_id = ? AND body = ?",
                         {body, note_id, repo_id, old_text}));
  // A missing note also gives false here, not ErrNotFound; a caller that must tell it from a
  // changed body has to look the note up.
  return res.rows_affected > 0;
}

}  // namespace wendrix::store
