// The merge request's comments, line comments on the diff, timeline and push records.
#include "server/mr/mr_timeline.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/strings.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "http/request.h"
#include "i18n/i18n.h"
#include "markdown/markdown.h"
#include "server/ci/pipeline_rows.h"
#include "server/ci/queue_ranks.h"
#include "server/core/errors.h"
#include "server/core/pagefuncs.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/mr/mr_ops.h"
#include "store/mr_events.h"
#include "store/reviews.h"

namespace wendrix::server {

namespace {

// Turns stored comments, events, reviews and pipelines into the rows and timeline items of the
// merge-request page. buildNoteRows runs first and hangs replies under their parents; its rows
// then feed both LineNotes, which puts comments under diff lines file by file, and fillTimeline,
// which merges every source into one list and sorts it at the end. Replies stay in the row list
// beside the copies under their parents, so each reader of the rows has to skip those with a
// ParentID.
std::string renderNote(const store::Note& n, const NoteRender& how) {
  markdown::TaskOptions opts;
  opts.Action = how.TaskAction;
  opts.CSRF = how.CSRF;
  opts.Kind = "mr-note";
  opts.ID = std::to_string(n.ID);
  // Only the comment's author may tick its boxes. The test against 0 keeps a visitor without an
  // account from matching a comment whose AuthorID is 0.
  opts.Editable = how.Viewer != 0 && how.Viewer == n.AuthorID && !how.CSRF.empty();
  opts.CountFmt = how.CountFmt;
  opts.ToggleLabel = how.ToggleLabel;
  return markdown::RenderTasks(n.Body, how.RepoBase + "/-/blob/", how.DefaultBranch, how.RepoBase,
                               opts);
}

tmpl::Value replyValue(const NoteRow& row) {
  return tmpl::Value(tmpl::Map{{"ID", row.ID},
                               {"Author", row.Author},
                               {"AuthorURL", row.AuthorURL},
                               {"When", row.When},
                               {"HTML", tmpl::TrustedHtml(row.HTML)}});
}

// The message key of an event kind the timeline shows.
std::string_view eventKey(store::MREventKind kind) {
  switch (kind) {
    case store::MREventKind::kMerged:
      return "mr.mergedEvent";
    case store::MREventKind::kPushed:
      return "mr.pushed";
    case store::MREventKind::kClosed:
      return "mr.closedEvent";
    case store::MREventKind::kForced:
      return "mr.forcedEvent";
    case store::MREventKind::kReopened:
      return "mr.reopenedEvent";
    case store::MREventKind::kRetitled:
      return "mr.retitled";
    case store::MREventKind::kRelabeled:
      return "mr.relabeled";
  }
  // A kind without a case above gets an empty key, which fillTimeline takes as a sign to leave the
  // event out.
  return "";
}

tmpl::Value itemValue(const TimelineItem& it) {
  tmpl::List replies;
  // Replies go one level deep, so only these four fields are passed on and any replies of a reply
  // would be dropped.
  for (const TimelineItem& r : it.Replies) {
    replies.push_back(tmpl::Value(tmpl::Map{{"Actor", r.Actor},
                                            {"ActorURL", r.ActorURL},
                                            {"When", r.When},
                                            {"HTML", tmpl::TrustedHtml(r.HTML)}}));
  }
  return tmpl::Value(tmpl::Map{{"ID", it.ID},
                               {"Kind", it.Kind},
                               {"Actor", it.Actor},
                               {"ActorURL", it.ActorURL},
                               {"Text", it.Text},
                               {"When", it.When},
                               {"Body", it.Body},
                               {"HTML", tmpl::TrustedHtml(it.HTML)},
                               {"URL", it.URL},
                               {"Replies", tmpl::Value(std::move(replies))}});
}

}  // namespace

std::vector<NoteRow> buildNoteRows(const std::vector<store::Note>& notes, const i18n::Lang& lang,
                                   const NoteRender& how) {
  std::vector<NoteRow> rows;
  rows.reserve(notes.size());
  // Maps a comment's ID to its index in rows, for finding parents in the second pass.
  std::map<std::int64_t, std::size_t> at;
  for (const store::Note& n : notes) {
    NoteRow row;
    row.ID = n.ID;
    row.Author = n.Author;
    if (n.AuthorID != 0 && !n.Author.empty()) row.AuthorURL = userPage(n.Author);
    row.Body = n.Body;
    row.When = i18n::FormatDate(lang, n.CreatedAt);
    row.Path = n.FilePath;
    row.Start = n.LineStart;
    row.End = n.LineEnd;
    row.HasSuggestion = !n.Suggestion.empty();
    row.ParentID = n.ParentID;
    row.HTML = renderNote(n, how);
    row.At = n.CreatedAt;
    at[n.ID] = rows.size();
    rows.push_back(std::move(row));
  }
  // A second pass, because a parent may stand later in the list than its reply.
  for (NoteRow& row : rows) {
    if (row.ParentID == 0) continue;
    auto parent = at.find(row.ParentID);
    // A reply whose parent is missing, or is itself a reply, becomes a comment of its own so that
    // it is not lost. With 2 answering 1 and 3 answering 2, comment 2 goes under 1, while 3 finds
    // that 2 has a parent and moves to the top level.
    if (parent == at.end() || rows[parent->second].ParentID != 0) {
      row.ParentID = 0;
      continue;
    }
    // This is a copy, so later changes to the row do not reach the one under the parent.
    rows[parent->second].Replies.push_back(row);
  }
  return rows;
}

tmpl::Value noteRowValue(const NoteRow& row, bool apply) {
  return tmpl::Value(tmpl::Map{{"ID", row.ID},
                               {"Author", row.Author},
                               {"AuthorURL", row.AuthorURL},
                               {"When", row.When},
                               {"HTML", tmpl::TrustedHtml(row.HTML)},
                               {"Path", row.Path},
                               {"Start", row.Start},
                               {"End", row.End},
                               {"Apply", apply && row.HasSuggestion},
                               {"Replies", tmpl::ListOf(row.Replies, replyValue)}});
}

LineNotes::LineNotes(const std::vector<NoteRow>& rows, bool show, bool apply)
    : rows_(rows), show_(show), apply_(apply), placed_(rows.size(), false) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].ParentID == 0 && !rows[i].Path.empty())
      wanted_[{rows[i].Path, rows[i].End}].push_back(i);
  }
}

void LineNotes::Stamp(CommitFile& file) {
  if (wanted_.empty()) return;
  for (CommitLine& line : file.Lines) {
    // Lines without a number in the new file cannot carry a comment, since the keys hold new line
    // numbers.
    if (line.New == 0) continue;
    auto hit = wanted_.find({file.Path, static_cast<int>(line.New)});
    if (hit == wanted_.end()) continue;
    for (std::size_t i : hit->second) {
      if (show_) line.Notes.push_back(noteRowValue(rows_[i], apply_));
      // Marked even when show_ is off, so a comment that has a line here is not listed as loose
      // either; the timeline still has it.
      placed_[i] = true;
    }
  }
}

std::vector<NoteRow> LineNotes::Loose() const {
  std::vector<NoteRow> out;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].ParentID == 0 && !placed_[i]) out.push_back(rows_[i]);
  }
  return out;
}

std::vector<NoteRow> stampNotes(CommitDiff* diff, const std::vector<NoteRow>& rows, bool show,
                                bool apply) {
  LineNotes notes(rows, show, apply);
  // Without a diff nothing is placed, and all top-level comments come back as loose.
  if (diff != nullptr) {
    for (CommitFile& f : diff->Files) notes.Stamp(f);
  }
  return notes.Loose();
}

void sortTimeline(std::vector<TimelineItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const TimelineItem& a, const TimelineItem& b) {
    // Equal times are settled by rank: opening 0, pipelines 1, events 2, reviews 3, comments 4. So
    // a pipeline created at the same time as the request still follows its opening. The sort is
    // stable, so items equal in both keep the order they were added in.
    if (a.At != b.At) return a.At < b.At;
    return a.Rank < b.Rank;
  });
}

void fillTimeline(Server& srv, http::Request& r, View& v, const std::vector<NoteRow>& rows,
                  const store::Repo& repo, const store::MergeRequest& mr, tmpl::List& pipe_rows) {
  const base::Context& ctx = r.Context();
  const i18n::Lang lang = langOf(r);
  ActorCache actors;
  std::vector<TimelineItem> items;
  // Returns a pointer into items that the next push_back may invalidate, so each caller must
  // finish with it before adding another item.
  auto add = [&](std::string kind, std::string_view actor, base::Time at, int rank) {
    TimelineItem it;
    it.Kind = std::move(kind);
    const ActorView who = actorOf(srv, ctx, actor, actors);
    it.Actor = who.Name;
    it.ActorURL = who.URL;
    it.When = i18n::FormatDate(lang, at);
    it.At = at;
    it.Rank = rank;
    items.push_back(std::move(it));
    return &items.back();
  };
  add("opened", mr.Author, mr.CreatedAt, 0)->Text = i18n::T(lang, "mr.opened");

  if (auto events = store::ListMREvents(*srv.Store, ctx, mr.ID)) {
    for (const store::MREvent& e : *events) {
      const std::string_view key = eventKey(e.Kind);
      if (key.empty()) continue;
      TimelineItem* it = add(std::string(store::MREventKindText(e.Kind)), e.Actor, e.CreatedAt, 2);
      it->Text = i18n::T(lang, key);
      switch (e.Kind) {
        case store::MREventKind::kMerged:
          // A merged event that holds only a commit id shows no body here, as the id is for the
          // banner; other text is shown.
          if (!shaLike(base::Trim(e.Body))) it->Body = e.Body;
          break;
        case store::MREventKind::kClosed:
        case store::MREventKind::kReopened:
          break;
        default:
          it->Body = e.Body;
      }
    }
  }
  if (auto reviews = store::ListReviews(*srv.Store, ctx, mr.ID)) {
    // What the reviewer did, in the past tense of the other events ("rev." + status is the
    // button that does it).
    for (const store::Review& rv : *reviews) {
      // Placed by its last update, so a review that is changed later moves down the timeline.
      add("review", rv.Username, rv.UpdatedAt, 3)->Text =
          i18n::T(lang, "rev.event." + std::string(store::ReviewStatusText(rv.Status)));
    }
  }
  if (auto pipes = store::PipelinesForMR(*srv.Store, ctx, repo.ID, mr.ID)) {
    // The ranks are read once and shared by all rows of this list.
    const QueueRanks ranks = queueRanks(srv, ctx);
    for (const store::Pipeline& p : *pipes) {
      // The same row serves the pipelines tab and the timeline, and it already holds the resolved
      // actor, so the item is filled by hand without going through add.
      const PipeRow row = pipeRow(srv, r, lang, actors, &ranks, repo, p);
      pipe_rows.push_back(pipeRowValue(row));
      TimelineItem it;
      it.Kind = "pipeline";
      it.Actor = row.Actor;
      it.ActorURL = row.ActorURL;
      it.Text = i18n::T(lang, "mr.pipeEvent", p.ID, i18n::T(lang, "pipe." + row.Status));
      it.URL = "/" + repo.FullPath() + "/-/pipelines/" + std::to_string(p.ID);
      it.When = i18n::FormatDate(lang, p.CreatedAt);
      it.At = p.CreatedAt;
      it.Rank = 1;
      items.push_back(std::move(it));
    }
  }
  for (const NoteRow& row : rows) {
    if (row.ParentID != 0) continue;
    TimelineItem it;
    it.ID = row.ID;
    it.Kind = "comment";
    const ActorView who = actorOf(srv, ctx, row.Author, actors);
    it.Actor = who.Name;
    it.ActorURL = who.URL;
    it.Text = i18n::T(lang, "mr.commented");
    it.When = row.When;
    it.HTML = row.HTML;
    it.At = row.At;
    it.Rank = 4;
    // Only the fields that itemValue reads from a reply are filled; At and Rank are not needed, as
    // replies keep the order of the rows and are not sorted.
    for (const NoteRow& reply : row.Replies) {
      TimelineItem rep;
      const ActorView by = actorOf(srv, ctx, reply.Author, actors);
      rep.Actor = by.Name;
      rep.ActorURL = by.URL;
      rep.When = reply.When;
      rep.HTML = reply.HTML;
      it.Replies.push_back(std::move(rep));
    }
    items.push_back(std::move(it));
  }
  // Items were gathered source by source, so they are in order of time only after this call.
  sortTimeline(items);
  v.Set("Timeline", tmpl::ListOf(items, itemValue));
}

}  // namespace wendrix::server
