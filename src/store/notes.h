// Merge-request notes (notes.cpp): general notes, line notes on a file (optionally carrying a
// suggestion) and replies one level deep. Each new note credits its author with a
// contribution in the same transaction. Uses store and base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Row;
class Store;

// The three shapes of a note, told apart by its fields.
enum class NoteKind {
  kGeneral,  // No path, no lines, no parent.
  kLine,     // A file path and a line range; may carry a suggestion.
  kReply,    // An answer to a top-level note of the same merge request; no path, no lines.
};

// Body limits in characters: a new note is cut to its kind's limit; an edited body longer than
// kNoteEditMax is refused.
inline constexpr std::size_t kNoteMax = 4000;       // General notes and replies.
inline constexpr std::size_t kLineNoteMax = 20000;  // Line notes.
inline constexpr std::size_t kNoteEditMax = 20000;

struct Note {
  std::int64_t ID = 0;
  std::int64_t RepoID = 0;
  std::int64_t MRID = 0;
  std::int64_t AuthorID = 0;
  std::string Author;  // The author's user name; empty on the note an add returns.
  std::string Body;
  std::string FilePath;       // Line notes only.
  int LineStart = 0;          // Line notes: first line, from 1.
  int LineEnd = 0;            // Line notes: last line, at least LineStart.
  std::string Suggestion;     // Line notes: the proposed text for the lines, or empty.
  std::string BaseText;       // Line notes: the lines as they were when the note was written.
  std::int64_t ParentID = 0;  // Replies: the top-level note answered.
  base::Time CreatedAt{};

  NoteKind Kind() const;
};

// The columns scanNote reads, in its order: notes "n" joined with users "u" on the author
// (kNoteFrom). A note whose author has no user row is never read.
extern const std::string_view kNoteColumns;
extern const std::string_view kNoteFrom;
Note scanNote(const Row& row);

// The body is trimmed ("err.noteEmpty" when nothing is left) and cut to kNoteMax characters.
// The note and its author's "comment" contribution ("note:<id>") are one transaction.
Result<Note> AddNote(Store& st, const base::Context& ctx, std::int64_t repo_id, std::int64_t mr_id,
                     std::int64_t author_id, std::string_view body);
// "err.noteParent" unless the parent is a top-level note of the same merge request in the
// same repository; then as AddNote.
Result<Note> AddReply(Store& st, const base::Context& ctx, std::int64_t repo_id, std::int64_t mr_id,
                      std::int64_t author_id, std::int64_t parent_id, std::string_view body);
// "err.sugLines" without a path or with lines outside 1 <= first <= last; the body is cut to
// kLineNoteMax; path, suggestion and base text are stored as given.
Result<Note> AddLineNote(Store& st, const base::Context& ctx, std::int64_t repo_id,
                         std::int64_t mr_id, std::int64_t author_id, std::string_view body,
                         std::string_view file_path, int line_start, int line_end,
                         std::string_view suggestion, std::string_view base_text);
// Every note of the merge request, oldest first.
Result<std::vector<Note>> ListNotes(Store& st, const base::Context& ctx, std::int64_t mr_id);
// ErrNotFound unless the note is in that repository.
Result<Note> NoteByID(Store& st, const base::Context& ctx, std::int64_t repo_id,
                      std::int64_t note_id);
// Stores the body as given: "err.noteEmpty" when it is only white space, "err.issueBody" above
// kNoteEditMax characters, ErrNotFound without such a note in the repository.
Status UpdateNoteBody(Store& st, const base::Context& ctx, std::int64_t repo_id,
                      std::int64_t note_id, std::string_view body);
// UpdateNoteBody only while the body is still exactly old; false, nothing written, otherwise.
Result<bool> SwapNoteBody(Store& st, const base::Context& ctx, std::int64_t repo_id,
                          std::int64_t note_id, std::string_view old_text, std::string_view body);

}  // namespace wendrix::store
