// Task-list toggles in issue and merge-request texts.
#include "server/issues/tasks.h"

#include <charconv>
#include <climits>
#include <functional>

#include "http/request.h"
#include "http/response.h"
#include "issueops/helpers.h"
#include "markdown/markdown.h"
#include "server/core/answer.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/issues/issue_hook.h"
#include "server/repo/repo_guard.h"
#include "store/issues.h"
#include "store/merge_requests.h"
#include "store/notes.h"

namespace wendrix::server {

namespace {

// What every kind's handler works with.
struct toggle {
  // A reference to the guard result in toggleTask's own frame, so a toggle must not outlive that
  // call. The handlers and the lambdas they pass to storeToggle all finish before toggleTask
  // returns.
  Guarded& g;
  // For the kinds "issue" and "mr" this is the number shown in the page's path; for the two note
  // kinds it is the note's store ID. The handlers look it up accordingly.
  std::int64_t id = 0;
  std::int64_t index = 0;
  bool checked = false;
};

// A base-10 integer, the whole text; none otherwise.
std::optional<std::int64_t> parseInt(std::string_view text) {
  std::int64_t n = 0;
  // from_chars skips no blanks and takes no plus sign, so " 7" and "+7" give none. "7x" stops
  // before the x and fails the end check, and a number too large for 64 bits sets ec. "-1" does
  // parse; toggleTask turns it away by range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Stores the toggled text only while the stored text is still the one it was made from; when
// another change came in between, the text is read again and the toggle applied to it, once.
Status storeToggle(
    std::string text, std::int64_t index, bool checked,
    const std::function<Result<std::string>()>& reread,
    const std::function<Result<bool>(const std::string&, const std::string&)>& swap) {
  // Example: two requests read the same text, one ticking box 0 and the other box 1. The first
  // swap succeeds; the second returns false, so that request rereads the text, now with box 0
  // ticked, adds its own tick and swaps again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) text = TRY(reread());
    // Each pass builds the new text from the same text that swap compares with, so a change stored
    // in between is not overwritten. An error from applyToggle ends the loop at once.
    std::string next = TRY(applyToggle(text, index, checked));
    if (TRY(swap(text, next))) return {};
  }
  // Reached only when both swaps returned false; store errors have already left through TRY with
  // their own reason.
  return Fail(Error::Localised("err.task"));
}

// The answer of a refused or missing text before anything changed.
void refuse(Server& srv, http::ResponseWriter& w, http::Request& r, const Error& err) {
  answerStatus(srv, w, r, err);
}

// For owner path "ann", repository "app" and number 7 this gives "/ann/app/-/merge-requests/7".
std::string mrPath(const store::Repo& repo, std::int64_t number) {
  return "/" + repo.OwnerPath + "/" + repo.Name + "/-/merge-requests/" + std::to_string(number);
}

void toggleIssue(Server& srv, http::ResponseWriter& w, http::Request& r, const toggle& t) {
  store::Store& st = *srv.Store;
  const base::Context& ctx = r.Context();
  auto is = store::IssueByNumber(st, ctx, t.g.repo.ID, t.id);
  if (!is) return refuse(srv, w, r, lookupFailed(is.error()));
  // A hidden issue gets the not-found answer, and does so before the rights check below. A
  // forbidden answer here would tell the viewer that the issue exists.
  if (!issueops::issueVisible(*is, t.g.role, t.g.user.ID)) return refuse(srv, w, r, notFound());
  if (t.g.user.ID != is->AuthorID && !t.g.role.CanTriageIssue())
    return refuse(srv, w, r, forbidden());
  const std::string back = issueops::issuePath(is->Number, t.g.repo);
  // From here on the row is addressed by its store ID, since t.id holds the issue's number and the
  // reread and the swap both take the ID.
  const std::int64_t issue_id = is->ID;
  Status done = storeToggle(
      is->Description, t.index, t.checked,
      [&]() -> Result<std::string> {
        auto now = TRY(store::IssueByID(st, ctx, t.g.repo.ID, issue_id));
        return now.Description;
      },
      [&](const std::string& old_text, const std::string& next) {
        return store::SwapIssueDescription(st, ctx, issue_id, old_text, next);
      });
  // Once the text step has begun, failures go back to the issue page as a message, unlike the
  // refusals above, which answer with a status.
  if (!done) return srv.redirect(w, r, back, "", formError(srv, r, done.error()));
  // Raised only after the swap went through, so a failed toggle raises no event.
  issueHook(srv, is->Number, t.g.user.Username, "updated", "", t.g.repo);
  srv.redirect(w, r, back, "", "");
}

void toggleIssueNote(Server& srv, http::ResponseWriter& w, http::Request& r, const toggle& t) {
  store::Store& st = *srv.Store;
  const base::Context& ctx = r.Context();
  auto note = store::IssueNoteByID(st, ctx, t.g.repo.ID, t.id);
  if (!note) return refuse(srv, w, r, lookupFailed(note.error()));
  // The note alone does not say who may see it. Its issue decides that below and also supplies the
  // number for the way back.
  auto is = store::IssueByID(st, ctx, t.g.repo.ID, note->IssueID);
  if (!is) return refuse(srv, w, r, lookupFailed(is.error()));
  if (!issueops::issueVisible(*is, t.g.role, t.g.user.ID)) return refuse(srv, w, r, notFound());
  // Only the comment's author may toggle its boxes; the triage right that suffices for an issue's
  // description does not count here.
  if (t.g.user.ID != note->AuthorID) return refuse(srv, w, r, forbidden());
  const std::string back = issueops::issuePath(is->Number, t.g.repo);
  Status done = storeToggle(
      note->Body, t.index, t.checked,
      [&]() -> Result<std::string> {
        auto now = TRY(store::IssueNoteByID(st, ctx, t.g.repo.ID, t.id));
        return now.Body;
      },
      [&](const std::string& old_text, const std::string& next) {
        return store::SwapIssueNoteBody(st, ctx, t.g.repo.ID, t.id, old_text, next);
      });
  if (!done) return srv.redirect(w, r, back, "", formError(srv, r, done.error()));
  srv.redirect(w, r, back, "", "");
}

void toggleMR(Server& srv, http::ResponseWriter& w, http::Request& r, const toggle& t) {
  store::Store& st = *srv.Store;
  const base::Context& ctx = r.Context();
  auto mr = store::MergeRequestByNumber(st, ctx, t.g.repo.ID, t.id);
  if (!mr) return refuse(srv, w, r, lookupFailed(mr.error()));
  // Tested before the rights, so even the author cannot toggle boxes once the merge request is no
  // longer open.
  if (mr->Status != store::MRStatus::kOpen) return refuse(srv, w, r, forbidden());
  // Others than the author need the right to write code, where an issue's description asks for the
  // triage right.
  if (t.g.user.ID != mr->AuthorID && !t.g.role.CanWriteCode())
    return refuse(srv, w, r, forbidden());
  const std::string back = mrPath(t.g.repo, mr->Number);
  const std::int64_t mr_id = mr->ID;
  Status done = storeToggle(
      mr->Description, t.index, t.checked,
      [&]() -> Result<std::string> {
        auto now = TRY(store::MergeRequestByID(st, ctx, t.g.repo.ID, mr_id));
        return now.Description;
      },
      [&](const std::string& old_text, const std::string& next) {
        return store::SwapMRDescription(st, ctx, mr_id, old_text, next);
      });
  if (!done) return srv.redirect(w, r, back, "", formError(srv, r, done.error()));
  srv.redirect(w, r, back, "", "");
}

void toggleMRNote(Server& srv, http::ResponseWriter& w, http::Request& r, const toggle& t) {
  store::Store& st = *srv.Store;
  const base::Context& ctx = r.Context();
  auto note = store::NoteByID(st, ctx, t.g.repo.ID, t.id);
  if (!note) return refuse(srv, w, r, lookupFailed(note.error()));
  // Loaded for the number in the return path, as the note holds only the merge request's ID.
  auto mr = store::MergeRequestByID(st, ctx, t.g.repo.ID, note->MRID);
  if (!mr) return refuse(srv, w, r, lookupFailed(mr.error()));
  if (t.g.user.ID != note->AuthorID) return refuse(srv, w, r, forbidden());
  const std::string back = mrPath(t.g.repo, mr->Number);
  Status done = storeToggle(
      note->Body, t.index, t.checked,
      [&]() -> Result<std::string> {
        auto now = TRY(store::NoteByID(st, ctx, t.g.repo.ID, t.id));
        return now.Body;
      },
      [&](const std::string& old_text, const std::string& next) {
        return store::SwapNoteBody(st, ctx, t.g.repo.ID, t.id, old_text, next);
      });
  if (!done) return srv.redirect(w, r, back, "", formError(srv, r, done.error()));
  srv.redirect(w, r, back, "", "");
}

}  // namespace

Result<std::string> applyToggle(std::string_view text, std::int64_t index, bool checked) {
  // The range check must precede the cast to int: an index of 4294967296 would otherwise typically
  // narrow to 0 and change the first box.
  if (index < 0 || index > INT_MAX) return Fail(Error::Localised("err.task"));
  markdown::TaskEdit edit = markdown::SetTask(text, static_cast<int>(index), checked);
  if (!edit.found) return Fail(Error::Localised("err.task"));
  // The text is a member of a local, which a return does not move by itself; the explicit move
  // saves a copy of the whole text.
  return std::move(edit.text);
}

void toggleTask(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  // A failed guard or csrfOK simply returns, as here and on the next line, with no further answer
  // written.
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  // Read access can include visitors without an account, whose user ID is 0. They are stopped
  // here, before a handler compares that ID with an author's.
  if (g.user.ID == 0) return refuse(srv, w, r, forbidden());
  const http::Values& form = r.Form();
  const std::optional<std::int64_t> index = parseInt(form.Get("index"));
  const std::optional<std::int64_t> id = parseInt(form.Get("id"));
  const std::string kind = form.Get("kind");
  const bool known = kind == "issue" || kind == "issue-note" || kind == "mr" || kind == "mr-note";
  // The optionals are tested before they are dereferenced. Index 0 is the first box and valid,
  // while IDs and numbers start at 1.
  if (!index || *index < 0 || !id || *id < 1 || !known)
    return refuse(srv, w, r, opError(400, Error::Localised("err.task")));
  // The form states the wanted state rather than asking for a flip, so sending it twice leaves the
  // box the same. A missing or different value clears it.
  const toggle t{g, *id, *index, form.Get("checked") == "1"};
  if (kind == "issue") return toggleIssue(srv, w, r, t);
  if (kind == "issue-note") return toggleIssueNote(srv, w, r, t);
  if (kind == "mr") return toggleMR(srv, w, r, t);
  // Only "mr-note" is left at this point because of the test above. A new kind needs an entry in
  // known and a branch here, or it would be treated as a merge-request comment.
  toggleMRNote(srv, w, r, t);
}

}  // namespace wendrix::server
