// The activity of one merge request (mr_timeline.cpp): its comments as rows with one level of
// replies (buildNoteRows), line comments placed under their line of the diff (stampNotes), the
// timeline of opening, pipelines, events, reviews and comments in a fixed order (fillTimeline).
// Uses the store's note, event, review and pipeline families, the pipeline rows and the Markdown
// renderer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "http/fwd.h"
#include "server/code/commit_diff.h"
#include "store/merge_requests.h"
#include "store/notes.h"
#include "store/repos.h"
#include "store/users.h"
#include "tmpl/value.h"

namespace wendrix::i18n {
class Lang;
}

namespace wendrix::server {

class Server;
struct View;

struct NoteRow {
  std::int64_t ID = 0;
  std::string Author;
  std::string AuthorURL;
  std::string Body;
  std::string When;
  std::string Path;  // Line comments only.
  int Start = 0, End = 0;
  bool HasSuggestion = false;
  std::int64_t ParentID = 0;  // 0 for a top-level comment (also for an orphaned reply).
  std::string HTML;
  std::vector<NoteRow> Replies;
  base::Time At{};
};

// What rendering a note's body needs besides the note.
struct NoteRender {
  std::string RepoBase;  // "/{owner}/{repo}"
  std::string DefaultBranch;
  std::string TaskAction;  // "/{owner}/{repo}/-/tasks"
  std::string CSRF;
  std::string CountFmt;
  std::string ToggleLabel;
  std::int64_t Viewer = 0;  // The viewer's user id, 0 for none.
};

// One row per note, in the notes' order, each reply also copied under its parent. A reply
// whose parent is missing or is itself a reply becomes top-level.
std::vector<NoteRow> buildNoteRows(const std::vector<store::Note>& notes, const i18n::Lang& lang,
                                   const NoteRender& how);

// Line comments placed on a diff a file at a time, as a page reads it: Stamp puts each top-level
// line comment of the file under its line whose new-side number is the comment's last line (as
// values, only when show is set, with its apply box when apply is set); Loose answers the
// top-level rows that found no line so far, in order. Holds the rows by reference.
class LineNotes {
 public:
  LineNotes(const std::vector<NoteRow>& rows, bool show, bool apply);
  void Stamp(CommitFile& file);
  std::vector<NoteRow> Loose() const;

 private:
  const std::vector<NoteRow>& rows_;
  bool show_, apply_;
  // Line comments by file and last line, in their order.
  std::map<std::pair<std::string, int>, std::vector<std::size_t>> wanted_;
  std::vector<bool> placed_;
};

// The same for a whole diff; without a diff nothing is placed.
std::vector<NoteRow> stampNotes(CommitDiff* diff, const std::vector<NoteRow>& rows, bool show,
                                bool apply);

// A note as the templates see it: ID, Author, AuthorURL, When, HTML, Path, Start, End,
// Apply (a suggestion the viewer may apply) and Replies.
tmpl::Value noteRowValue(const NoteRow& row, bool apply);

struct TimelineItem {
  std::int64_t ID = 0;
  std::string Kind;
  std::string Actor;
  std::string ActorURL;
  std::string Text;
  std::string When;
  std::string Body;
  std::string HTML;
  std::string URL;
  std::vector<TimelineItem> Replies;
  base::Time At{};
  int Rank = 0;
};

// Orders by time, then by rank (opened 0, pipeline 1, event 2, review 3, comment 4), keeping
// the insertion order of equals.
void sortTimeline(std::vector<TimelineItem>& items);

// Sets "Timeline" from the merge request, its events, reviews, pipelines and the top-level
// rows, and appends the pipelines' rows to pipe_rows (oldest first). Read failures leave their
// part out.
void fillTimeline(Server& srv, http::Request& r, View& v, const std::vector<NoteRow>& rows,
                  const store::Repo& repo, const store::MergeRequest& mr, tmpl::List& pipe_rows);

}  // namespace wendrix::server
