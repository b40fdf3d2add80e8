// The issue list, the new-issue form and the creation of an issue.
#include "server/issues/issue_pages.h"

#include <charconv>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "http/request.h"
#include "http/response.h"
#include "issueops/fold.h"
#include "issueops/helpers.h"
#include "server/core/answer.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/issues/issue_board.h"
#include "server/issues/issue_hook.h"
#include "server/mr/desc_templates.h"
#include "server/repo/repo_guard.h"
#include "store/merge_requests.h"
#include "store/notes.h"

namespace wendrix::server {

namespace {

// A base-10 integer, the whole text; 0 for anything else.
std::int64_t parseNumber(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Text left over after the digits gives 0: "12x" parses as 12 but ends at the "x". A negative
  // number passes, "-5" giving -5, so callers that look up a number must also rule out values
  // below 1.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// The repository's issue of that number when the viewer may see it.
std::optional<store::Issue> visibleByNumber(Server& srv, http::Request& r, std::int64_t number,
                                            const access::Role& role, const store::User& viewer,
                                            const store::Repo& repo) {
  // A missing or malformed field arrives as 0 from parseNumber and ends here without a query.
  if (number < 1) return std::nullopt;
  auto is = store::IssueByNumber(*srv.Store, r.Context(), repo.ID, number);
  if (!is || !issueops::issueVisible(*is, role, viewer.ID)) return std::nullopt;
  return std::move(*is);
}

std::string repoBase(const store::Repo& repo) { return "/" + repo.OwnerPath + "/" + repo.Name; }

}  // namespace

// Splits the filtering in two: the store narrows the issues by label and assignee, then flowIssues
// searches, sorts and tabs what came back.
void issuesPage(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  IssueBoard board = issueBoard(srv, r, g.role, g.repo, g.user);
  const http::Values& q = r.Query();
  board.Query = std::string(base::TrimUnicodeSpace(q.Get("q")));
  board.Label = std::string(base::TrimUnicodeSpace(q.Get("label")));
  board.Assignee = std::string(base::TrimUnicodeSpace(q.Get("assignee")));
  store::IssueFilter f;
  // The state is left open here because the tabs are made later from the request's "state"; a
  // narrower value would leave the other tabs without issues.
  f.State = "all";
  f.Label = board.Label;
  f.Assignee = board.Assignee;
  // issueVisible is not called on the result, so this field and Triage must be set: they are what
  // tells ListIssues whose view it is.
  f.ViewerID = g.user.ID;
  f.Triage = g.role.CanTriageIssue();
  auto issues = store::ListIssues(*srv.Store, r.Context(), g.repo.ID, f);
  if (!issues) return answerStatus(srv, w, r, opError(500, issues.error()));
  View v = repoView(srv, w, r, g.repo, g.role, tr(r, "tab.issues"));
  v.Page = "issues";
  v.Set("Wide", true);
  v.Set("Issues", issueBoardValue(board));
  v.Set("Flow", flowBoardValue(flowIssues(srv, r, board, *issues, g.repo)));
  srv.render(w, "issues", std::move(v));
}

// Fills the form from the link that opened it. A value that does not resolve is dropped without an
// error and what was found before it stays. With from=mr, mr=7 and note=31 the body becomes the
// trimmed text of note 31, a blank line and "!7"; if merge request 7 has no such note, the body is
// just "!7".
void prefillIssue(Server& srv, http::Request& r, const access::Role& role, IssueBoard& board,
                  const store::Repo& repo, const store::User& viewer) {
  const http::Values& q = r.Query();
  if (auto is = visibleByNumber(srv, r, parseNumber(q.Get("relate")), role, viewer, repo))
    board.Relate = is->Number;
  if (q.Get("from") != "mr") return;
  const std::int64_t number = parseNumber(q.Get("mr"));
  if (number < 1) return;
  auto mr = store::MergeRequestByNumber(*srv.Store, r.Context(), repo.ID, number);
  if (!mr) return;
  const std::string ref = "!" + std::to_string(mr->Number);
  board.FormBody = ref;
  const std::int64_t note = parseNumber(q.Get("note"));
  if (note == 0) return;
  auto notes = store::ListNotes(*srv.Store, r.Context(), mr->ID);
  if (!notes) return;
  for (const store::Note& n : *notes) {
    if (n.ID != note) continue;
    board.FormBody = std::string(base::TrimUnicodeSpace(n.Body)) + "\n\n" + ref;
    return;
  }
}

// Fills the form in layers, later ones winning: the link's prefill, the description template, the
// values typed before a template was picked, and last the draft of a refused form.
void newIssue(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  if (g.user.ID == 0 || !g.role.CanCreateIssue()) return answerStatus(srv, w, r, forbidden());
  View v = repoView(srv, w, r, g.repo, g.role, tr(r, "issue.new"));
  v.Page = "issuenew";
  v.Set("Wide", true);
  IssueBoard board = issueBoard(srv, r, g.role, g.repo, g.user);
  prefillIssue(srv, r, g.role, board, g.repo, g.user);
  // Handed the body prefillIssue may have set, so it has to run after it.
  fillTpl(srv, r, "issue", board.FormBody, board.Tpl, board.Tpls, g.repo);
  // A template applied by the picker brings what was typed into the form along (mr.js).
  if (const http::Values& q = r.Query(); q.Has("title")) {
    // An empty title counts too, since only the field's presence is tested. The description is not
    // read from the query here; FormBody stays as fillTpl left it.
    board.FormTitle = q.Get("title");
    if (board.CanTriage) triageFromDraft(board, q);
    // triageFromDraft restores this box as well, but it is skipped for a viewer who cannot triage,
    // and such a viewer may still file a confidential issue.
    board.Confidential = q.Get("confidential") == "1";
  }
  if (const http::Values* d = draftFields(v, "issue")) {
    board.FormTitle = d->Get("title");
    board.FormBody = d->Get("description");
    board.Tpl = d->Get("template");
    triageFromDraft(board, *d);
    // The draft holds only posted text, so the number is looked up and checked for visibility
    // again. When it does not resolve, 0 also replaces a link taken from the query.
    auto rel = visibleByNumber(srv, r, parseNumber(d->Get("relate")), g.role, g.user, g.repo);
    board.Relate = rel ? rel->Number : 0;
  }
  v.Set("Issues", issueBoardValue(board));
  srv.render(w, "issuenew", std::move(v));
}

// Gathers the whole issue in ni before the first write: form fields first, then the quick actions
// of the description on top. A refusal up to CreateIssue therefore leaves no issue behind, and the
// draft brings the form back.
void createIssue(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  if (g.user.ID == 0 || !g.role.CanCreateIssue()) return answerStatus(srv, w, r, forbidden());
  const std::string back = repoBase(g.repo) + "/-/issues/new";
  keepDraft(r, "issue",
            {"title", "description", "confidential", "label", "assignee", "milestone", "due_on",
             "template", "relate"});
  auto fail = [&](const Error& err) { srv.redirect(w, r, back, "", formError(srv, r, err)); };
  store::Store& st = *srv.Store;
  const base::Context& ctx = r.Context();
  const http::Values& form = r.Form();

  store::NewIssue ni;
  ni.Title = form.Get("title");
  ni.Description = form.Get("description");
  ni.Confidential = form.Get("confidential") == "1";
  issueops::quickState seed;
  seed.Confidential = ni.Confidential;
  // Even an empty triage field is a request to set triage data, which needs a reporter.
  if (form.Has("label") || form.Has("assignee") || form.Has("milestone") || form.Has("due_on")) {
    if (!g.role.CanTriageIssue()) return answerStatus(srv, w, r, forbidden());
    auto triage = triageInput(srv, r, g.repo);
    if (!triage) return fail(triage.error());
    ni.LabelIDs = std::move(triage->LabelIDs);
    ni.AssigneeIDs = std::move(triage->AssigneeIDs);
    ni.MilestoneID = triage->MilestoneID;
    ni.DueOn = triage->Due;
    // ni takes the resolved IDs while the seed takes the names as posted, so that quick actions
    // build on the form's choices instead of starting from nothing.
    seed.Labels = form.GetAll("label");
    seed.Assignees = form.GetAll("assignee");
    seed.Milestone = form.Get("milestone");
    seed.Due = triage->Due;
  }
  auto fold =
      issueops::foldQuick(st, ctx, g.repo, seed, ni.Description, g.role.CanTriageIssue(), true);
  if (!fold) return fail(fold.error());
  ni.Description = std::move(fold->Text);
  // Only a group that a quick action set replaces the form's values. Milestone, due date and the
  // confidential flag form one group: an action that changes just the due date also overwrites the
  // milestone and the flag with the fold's values, which is why the seed must carry all three.
  if (fold->LabelsSet) ni.LabelIDs = fold->LabelIDs;
  if (fold->AssigneesSet) ni.AssigneeIDs = fold->AssigneeIDs;
  if (fold->MetaSet) {
    ni.MilestoneID = fold->MilestoneID;
    ni.DueOn = fold->Due;
    ni.Confidential = fold->Confidential;
  }
  auto is = store::CreateIssue(st, ctx, g.repo.ID, g.user.ID, ni);
  if (!is) return fail(is.error());
  // The link is a courtesy: the issue exists whatever becomes of it.
  if (auto rel = visibleByNumber(srv, r, parseNumber(form.Get("relate")), g.role, g.user, g.repo))
    (void)store::LinkIssues(st, ctx, g.repo.ID, is->ID, rel->ID);
  // Raised once the issue is stored and the link has been tried, because issueHook reads the issue
  // back from the store.
  issueHook(srv, is->Number, g.user.Username, "opened", "", g.repo);
  srv.redirect(w, r, issueops::issuePath(is->Number, g.repo), tr(r, "flash.issueCreated"), "");
}

}  // namespace wendrix::server
