// The issue page, its actions, and the label and milestone forms.
#include "server/issues/issue_page.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include "base/utf8.h"
#include "http/request.h"
#include "http/response.h"
#include "i18n/i18n.h"
#include "issueops/fold.h"
#include "issueops/helpers.h"
#include "markdown/markdown.h"
#include "server/code/markdown_preview.h"
#include "server/core/answer.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/issues/issue_board.h"
#include "server/issues/issue_hook.h"
#include "server/repo/repo_guard.h"

namespace wendrix::server {

namespace {

// Serves one issue and applies the forms posted to it, along with the list page's label and
// milestone forms. Each handler starts with guard, which has already answered when it refuses, and
// the posting ones check the CSRF token next. showIssue and postIssue both load the issue through
// loadVisibleIssue, so a viewer can act only on an issue that viewer may see. Posted fields are
// kept as a draft before they are validated; a refused value redirects with an error, and
// showIssue lays the edit and triage drafts over the stored values.
bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string listPath(const store::Repo& repo) {
  return "/" + repo.OwnerPath + "/" + repo.Name + "/-/issues";
}

}  // namespace

std::optional<store::Issue> loadVisibleIssue(Server& srv, http::ResponseWriter& w, http::Request& r,
                                             const access::Role& role, const store::Repo& repo,
                                             const store::User& viewer) {
  const std::string text = r.PathValue("number");
  std::int64_t number = 0;
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "12abc", which parses as 12. A leading space or "+" and a number beyond 64 bits set ec. "-3"
  // parses in full and is caught by number < 1.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || number < 1) {
    answerStatus(srv, w, r, notFound());
    return std::nullopt;
  }
  auto is = store::IssueByNumber(*srv.Store, r.Context(), repo.ID, number);
  if (!is) {
    answerStatus(srv, w, r, notFound());
    return std::nullopt;
  }
  // Apart from the crawler's card, a hidden issue gets the same notFound() as a number that does
  // not exist.
  if (!issueops::issueVisible(*is, role, viewer.ID)) {
    if (isCrawler(r)) {
      writeLockedCard(srv, w, r);
    } else {
      answerStatus(srv, w, r, notFound());
    }
    return std::nullopt;
  }
  return std::move(*is);
}

// Builds the page in layers: issueBoard supplies the pickers and the viewer's rights, then the
// stored issue fills the form and ticks its labels and people.
void showIssue(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  std::optional<store::Issue> is = loadVisibleIssue(srv, w, r, g.role, g.repo, g.user);
  if (!is) return;
  store::Store& st = *srv.Store;
  const base::Context& ctx = r.Context();
  View v = repoView(srv, w, r, g.repo, g.role, "#" + std::to_string(is->Number) + " " + is->Title);
  v.Page = "issue";
  v.Set("Wide", true);
  const std::string repo_path = "/" + g.repo.OwnerPath + "/" + g.repo.Name;
  const bool signed_in = g.user.ID != 0;
  // ID 0 is a visitor who is not signed in. Without signed_in the comparison would take that
  // visitor for the author of an issue whose AuthorID is 0.
  const bool can_edit = signed_in && (g.user.ID == is->AuthorID || g.role.CanTriageIssue());

  IssueBoard board = issueBoard(srv, r, g.role, g.repo, g.user);
  board.One = std::make_shared<IssueRow>(issueRow(srv, r, g.repo, *is));
  // Replaces the HTML that issueRow made without task forms; can_edit decides whether this viewer
  // gets to change the boxes.
  board.One->HTML = markdown::RenderTasks(
      is->Description, "", "", repo_path,
      taskOpt(r, v.CSRF, "issue", std::to_string(is->Number), can_edit, g.repo));
  board.CanEdit = can_edit;
  board.CanClose = can_edit && is->Status == "open";
  board.CanReopen = can_edit && is->Status == "closed";
  board.Confidential = is->Confidential;
  board.Milestone = is->Milestone;
  board.Due = is->DueOn;
  board.FormTitle = is->Title;
  board.FormBody = is->Description;
  const std::vector<std::string> labels = issueops::labelNames(*is);
  for (IssueChoice& l : board.Labels) l.On = contains(labels, l.Name);
  for (IssueChoice& p : board.People) p.On = contains(is->Assignees, p.Name);
  // Drafts go on after the stored values, so that what the user typed into a refused form wins.
  // Applied earlier, they would be overwritten by the assignments above.
  if (const http::Values* d = draftFields(v, "issue-edit")) {
    board.FormTitle = d->Get("title");
    board.FormBody = d->Get("description");
  }
  if (const http::Values* d = draftFields(v, "issue-meta")) triageFromDraft(board, *d);

  const i18n::Lang lang = langOf(r);
  // Comments that cannot be read are left out and the page is still shown; the related issues
  // below are treated the same way.
  if (auto notes = store::ListIssueNotes(st, ctx, is->ID)) {
    for (const store::IssueNote& n : *notes) {
      IssueNoteRow row;
      row.Author = n.Author;
      if (!n.Author.empty()) row.AuthorURL = "/users/" + n.Author;
      row.When = i18n::FormatDate(lang, n.CreatedAt);
      // The flag is set for the comment's own author only. Unlike with the description, the right
      // to triage does not count here.
      row.HTML = markdown::RenderTasks(n.Body, "", "", repo_path,
                                       taskOpt(r, v.CSRF, "issue-note", std::to_string(n.ID),
                                               signed_in && g.user.ID == n.AuthorID, g.repo));
      board.Notes.push_back(std::move(row));
    }
  }
  if (auto related = store::RelatedIssues(st, ctx, g.repo.ID, is->ID)) {
    for (const store::Issue& other : *related) {
      // Each linked issue is checked by itself, because an issue the viewer may read can be linked
      // to a confidential one whose title must not show up here.
      if (issueops::issueVisible(other, g.role, g.user.ID))
        board.Related.push_back(issueRow(srv, r, g.repo, other));
    }
  }
  v.Set("Issues", issueBoardValue(board));
  srv.render(w, "issue", std::move(v));
}

// Runs one branch per action, and each branch returns, so the 400 at the end is reached only by an
// unknown action. The rights differ: close, reopen and update need the author or a triager, meta a
// triager, delete the right to manage settings, and note the right to create issues.
void postIssue(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  std::optional<store::Issue> found = loadVisibleIssue(srv, w, r, g.role, g.repo, g.user);
  if (!found) return;
  const store::Issue& is = *found;
  // Tested after the issue is loaded, so a signed-out sender gets 404 for a hidden issue and 403
  // only for one open to reading.
  if (g.user.ID == 0) return answerStatus(srv, w, r, forbidden());
  store::Store& st = *srv.Store;
  const base::Context& ctx = r.Context();
  const std::string back = issueops::issuePath(is.Number, g.repo);
  const bool triage = g.role.CanTriageIssue();
  const bool editor = g.user.ID == is.AuthorID || triage;
  auto fail = [&](const Error& err) { srv.redirect(w, r, back, "", formError(srv, r, err)); };
  // issueHook reads the issue from the store, so a branch calls this after its writes. Delete does
  // not call it, as there would be no issue left to read.
  auto hook = [&](std::string_view kind, std::string_view comment) {
    issueHook(srv, is.Number, g.user.Username, kind, comment, g.repo);
  };
  const http::Values& form = r.Form();
  const std::string action = form.Get("action");
  // Kept before the branches run, so every refusal below finds the input already saved. The keys
  // and field names must match those showIssue reads.
  if (action == "update") keepDraft(r, "issue-edit", {"title", "description"});
  if (action == "meta")
    keepDraft(r, "issue-meta", {"label", "assignee", "milestone", "due_on", "confidential"});
  if (action == "note") keepDraft(r, "issue-note", {"body"});

  if (action == "close" || action == "reopen") {
    if (!editor) return answerStatus(srv, w, r, forbidden());
    const bool close = action == "close";
    auto changed = store::SetIssueState(st, ctx, is.ID, close ? "closed" : "open");
    if (!changed) return fail(changed.error());
    // A false result means the state was already the wanted one: closing a closed issue redirects
    // as usual but raises no second event.
    if (*changed) hook(close ? "closed" : "reopened", "");
    return srv.redirect(w, r, back, tr(r, close ? "flash.issueClosed" : "flash.issueReopened"), "");
  }
  if (action == "delete") {
    if (!g.role.CanManageSettings()) return answerStatus(srv, w, r, forbidden());
    if (auto done = store::DeleteIssue(st, ctx, g.repo.ID, is.ID); !done) return fail(done.error());
    return srv.redirect(w, r, listPath(g.repo), tr(r, "flash.issueDeleted"), "");
  }
  if (action == "update") {
    if (!editor) return answerStatus(srv, w, r, forbidden());
    // The fold starts from the issue's present state and separates the quick actions from the
    // description. What is stored as the description is fold->Text, not the posted field;
    // persistQuick applies the actions.
    auto fold = issueops::foldQuick(st, ctx, g.repo, issueops::quickFromIssue(is),
                                    form.Get("description"), triage, false);
    if (!fold) return fail(fold.error());
    // The text is written first, so a title or description the store refuses ends the update
    // before any quick action is applied.
    if (auto done = store::UpdateIssueText(st, ctx, is.ID, form.Get("title"), fold->Text); !done)
      return fail(done.error());
    if (auto done = issueops::persistQuick(st, ctx, g.repo, is.ID, *fold); !done)
      return fail(done.error());
    hook("updated", "");
    return srv.redirect(w, r, back, tr(r, "flash.issueUpdated"), "");
  }
  if (action == "meta") {
    if (!triage) return answerStatus(srv, w, r, forbidden());
    auto t = triageInput(srv, r, g.repo);
    if (!t) return fail(t.error());
    // triageInput has resolved all names and checked the date before this first write, so an
    // unknown label leaves the issue as it was.
    if (auto done = store::SetIssueLabels(st, ctx, g.repo.ID, is.ID, t->LabelIDs); !done)
      return fail(done.error());
    if (auto done = store::SetIssueAssignees(st, ctx, g.repo.ID, is.ID, t->AssigneeIDs); !done)
      return fail(done.error());
    // A form without the box makes the issue public: the box is the whole of the flag.
    if (auto done = store::SetIssueMeta(st, ctx, g.repo.ID, is.ID, t->MilestoneID,
                                        form.Get("confidential") == "1", t->Due);
        !done)
      return fail(done.error());
    hook("updated", "");
    return srv.redirect(w, r, back, tr(r, "flash.issueUpdated"), "");
  }
  if (action == "note") {
    if (!g.role.CanCreateIssue()) return answerStatus(srv, w, r, forbidden());
    auto fold = issueops::foldQuick(st, ctx, g.repo, issueops::quickFromIssue(is), form.Get("body"),
                                    triage, false);
    if (!fold) return fail(fold.error());
    // body is a view into fold->Text, so fold must stay alive and unchanged while body is in use.
    // The trimmed view serves the checks; the store is given fold->Text itself.
    const std::string_view body = base::TrimUnicodeSpace(fold->Text);
    // A comment made up of quick actions alone is valid: its body is empty but touched() is true.
    // It is refused only when there is neither text nor an action.
    if (body.empty() && !fold->touched()) return fail(Error::Localised("err.issueNote"));
    // A comment the store would refuse applies none of its quick actions either.
    if (base::RuneCount(body) > store::kIssueBodyMax)
      return fail(Error::Localised("err.issueBody"));
    if (auto done = issueops::persistQuick(st, ctx, g.repo, is.ID, *fold); !done)
      return fail(done.error());
    if (!body.empty()) {
      auto note = store::AddIssueNote(st, ctx, g.repo.ID, is.ID, g.user.ID, fold->Text);
      if (!note) return fail(note.error());
      // A comment that also carries quick actions raises this one event. "updated" is raised only
      // when no text is left to post.
      hook("commented", note->Body);
      return srv.redirect(w, r, back, tr(r, "flash.note"), "");
    }
    hook("updated", "");
    return srv.redirect(w, r, back, tr(r, "flash.issueUpdated"), "");
  }
  answerStatus(srv, w, r, opError(400, Error::Localised("err.badForm")));
}

void createIssueLabel(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  // guard asked for read access only, so the stronger right is checked here, before the draft is
  // kept or the store is touched.
  if (g.user.ID == 0 || !g.role.CanManageSettings()) return answerStatus(srv, w, r, forbidden());
  keepDraft(r, "label", {"name", "color"});
  auto l = store::UpsertLabel(*srv.Store, r.Context(), g.repo.ID, r.FormValue("name"),
                              r.FormValue("color"));
  if (!l) return srv.redirect(w, r, listPath(g.repo), "", formError(srv, r, l.error()));
  srv.redirect(w, r, listPath(g.repo), tr(r, "flash.label"), "");
}

void createIssueMilestone(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  if (g.user.ID == 0 || !g.role.CanManageSettings()) return answerStatus(srv, w, r, forbidden());
  // Kept ahead of the write, so that a title or date the store refuses is not lost in the
  // redirect.
  keepDraft(r, "milestone", {"title", "due_on"});
  auto m = store::UpsertMilestone(*srv.Store, r.Context(), g.repo.ID, r.FormValue("title"),
                                  r.FormValue("due_on"));
  if (!m) return srv.redirect(w, r, listPath(g.repo), "", formError(srv, r, m.error()));
  srv.redirect(w, r, listPath(g.repo), tr(r, "flash.milestone"), "");
}

}  // namespace wendrix::server
