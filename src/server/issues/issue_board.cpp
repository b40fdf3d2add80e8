// The issue pages' board, display rows, triage fields and the list board of issues.
#include "server/issues/issue_board.h"

#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "http/request.h"
#include "i18n/i18n.h"
#include "issueops/helpers.h"
#include "markdown/markdown.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "store/members.h"

namespace wendrix::server {

// Fills what the issue pages share: choices and rights. CanEdit, CanClose and CanReopen, the shown
// issue, its notes and the filter values are not set here. A failed read of labels or milestones
// leaves that list empty and does not fail the page.
IssueBoard issueBoard(Server& srv, http::Request& r, const access::Role& role,
                      const store::Repo& repo, const store::User& viewer) {
  store::Store& st = *srv.Store;
  const base::Context& ctx = r.Context();
  IssueBoard b;
  if (auto labels = store::ListLabels(st, ctx, repo.ID)) {
    for (store::Label& l : *labels) b.Labels.push_back({std::move(l.Name), std::move(l.Color)});
  }
  if (auto ms = store::ListMilestones(st, ctx, repo.ID)) b.Milestones = std::move(*ms);
  // The empty middle value is the colour, which only labels have.
  for (store::Member& m : issueops::issueCandidates(st, ctx, repo))
    b.People.push_back({std::move(m.Username), "", std::move(m.AvatarURL)});
  // The role alone is not enough here: an anonymous viewer (id 0) is never offered the form,
  // whatever the role allows.
  b.CanCreate = viewer.ID != 0 && role.CanCreateIssue();
  b.CanTriage = role.CanTriageIssue();
  b.CanDelete = role.CanManageSettings();
  return b;
}

// Makes one user query for each assignee and renders the description, which is costly for long
// lists. flowIssues builds its own lighter rows instead.
IssueRow issueRow(Server& srv, http::Request& r, const store::Repo& repo, const store::Issue& is) {
  IssueRow row;
  row.Number = is.Number;
  row.Title = is.Title;
  row.Status = is.Status;
  row.Author = is.Author;
  // Without an author the URL stays empty, so no link to a bare "/users/" arises.
  if (!is.Author.empty()) row.AuthorURL = "/users/" + is.Author;
  row.Confidential = is.Confidential;
  row.Milestone = is.Milestone;
  row.Due = is.DueOn;
  row.When = i18n::FormatDate(langOf(r), is.CreatedAt);
  row.Assignees = base::Join(is.Assignees, ", ");
  for (const std::string& a : is.Assignees) {
    const std::string name = base::Trim(a);
    if (name.empty()) continue;
    // The fallback for a name with no account: shown as text, with an empty URL. For a known user
    // "ann" with the display name "Ann Lee" the link becomes "Ann Lee" to "/users/ann"; a blank
    // display name gives "ann".
    AccountLink link{name, ""};
    auto user = store::UserByUsername(*srv.Store, r.Context(), name);
    if (user && user->ID != 0) {
      const std::string display = base::Trim(user->DisplayName);
      link = {display.empty() ? user->Username : display, "/users/" + user->Username};
    }
    row.People.push_back(std::move(link));
  }
  row.Labels = is.Labels;
  row.HTML = markdown::RenderTasks(is.Description, "", "", "/" + repo.OwnerPath + "/" + repo.Name,
                                   markdown::TaskOptions{});
  return row;
}

// Turns the names in the form into ids and writes nothing. The first name that cannot be resolved,
// or a bad due date, ends it with that error, so the caller gets either a complete Triage or none.
Result<Triage> triageInput(Server& srv, http::Request& r, const store::Repo& repo) {
  store::Store& st = *srv.Store;
  const base::Context& ctx = r.Context();
  const http::Values& form = r.Form();
  Triage t;
  t.LabelIDs = TRY(issueops::resolveLabels(st, ctx, repo.ID, form.GetAll("label")));
  t.AssigneeIDs = TRY(issueops::resolveAssignees(st, ctx, form.GetAll("assignee"), repo));
  t.MilestoneID = TRY(issueops::resolveMilestone(st, ctx, repo.ID, form.Get("milestone")));
  // Trimmed before the check, so the value that is checked is also the value that is returned.
  t.Due = std::string(base::TrimUnicodeSpace(form.Get("due_on")));
  TRY(store::ValidDue(t.Due));
  return t;
}

// Puts submitted fields back on the board, by name and without asking the store. Call it after
// issueBoard has filled the choices: a submitted name that is not among them is dropped, as there
// is nothing to tick.
void triageFromDraft(IssueBoard& board, const http::Values& fields) {
  auto ticked = [&](std::string_view key, const std::string& name) {
    for (const std::string& v : fields.GetAll(key))
      if (v == name) return true;
    return false;
  };
  // Each choice is assigned, not only the ticked ones, so marks from before are cleared.
  for (IssueChoice& l : board.Labels) l.On = ticked("label", l.Name);
  for (IssueChoice& p : board.People) p.On = ticked("assignee", p.Name);
  board.Milestone = fields.Get("milestone");
  board.Due = fields.Get("due_on");
  board.Confidential = fields.Get("confidential") == "1";
}

// The texts an issue can be found by. The number goes in twice, so issue 12 offers both "12" and
// "#12".
std::vector<std::string> issueSearchBits(const store::Issue& is) {
  const std::string number = std::to_string(is.Number);
  std::vector<std::string> out = {is.Title,     is.Description, number,
                                  "#" + number, is.Author,      is.Milestone};
  out.insert(out.end(), is.Assignees.begin(), is.Assignees.end());
  for (const store::Label& l : is.Labels) out.push_back(l.Name);
  return out;
}

// Works in two passes: every issue becomes a light item for flowPick, and only the picked ones
// become full rows.
FlowBoard flowIssues(Server& srv, http::Request& r, const IssueBoard& board,
                     const std::vector<store::Issue>& issues, const store::Repo& repo) {
  const base::Context& ctx = r.Context();
  FlowQuery q = flowQuery(r, FlowKind::kIssues);
  // The board's search text replaces whatever flowQuery read from the request.
  q.Query = board.Query;
  // Shared by all flowAuthor calls of both passes.
  FlowPeople people;
  std::vector<FlowItem> items;
  items.reserve(issues.size());
  // Exactly one item for each issue, in the same order: pick.Order holds positions that are later
  // used to index issues. Skipping an issue here would pair rows with the wrong data.
  for (const store::Issue& is : issues) {
    FlowItem item{is.Number, is.Status, is.CreatedAt, is.UpdatedAt, issueSearchBits(is)};
    // Adds the author's shown name, as issueSearchBits knows only the stored one.
    item.Texts.push_back(flowAuthor(srv, ctx, is.Author, people).Name);
    items.push_back(std::move(item));
  }
  const FlowPick pick = flowPick(q, FlowKind::kIssues, items);

  FlowBoard out;
  out.Base = "/" + repo.OwnerPath + "/" + repo.Name + "/-/issues";
  out.CanNew = board.CanCreate;
  out.NewKey = "issue.new";
  out.EmptyKey = "issue.none";
  out.Filters = true;
  out.Label = board.Label;
  out.Assignee = board.Assignee;
  for (const IssueChoice& l : board.Labels) out.Labels.push_back(l.Name);
  for (const IssueChoice& p : board.People) out.People.push_back(p.Name);
  flowTabs(out, q, FlowKind::kIssues, pick);
  // One grouped count for the whole list instead of one query per open row.
  const std::map<std::int64_t, std::int64_t> comments =
      store::IssueNoteCounts(*srv.Store, ctx, repo.ID)
          .value_or(std::map<std::int64_t, std::int64_t>{});
  // Rows follow the order of the pick, not that of the issues passed in.
  for (std::size_t i : pick.Order) {
    const store::Issue& is = issues[i];
    FlowRow row;
    // For issue 12 of "team/app" this gives "/team/app/-/issues/12".
    row.Href = out.Base + "/" + std::to_string(is.Number);
    row.Title = is.Title;
    row.Ref = "#" + std::to_string(is.Number);
    row.State = flowState(is.Status, FlowKind::kIssues);
    row.StateLabel = flowStateLabel(r, is.Status);
    row.Created = ago(r, is.CreatedAt);
    row.Updated = ago(r, is.UpdatedAt);
    const AccountLink author = flowAuthor(srv, ctx, is.Author, people);
    row.Author = author.Name;
    row.AuthorURL = author.URL;
    row.Confidential = is.Confidential;
    for (const store::Label& l : is.Labels) row.Labels.push_back({l.Name, l.Color});
    // An assignee for whom flowAuthor returns no name is left out, so no empty entry appears in
    // the row.
    for (const std::string& a : is.Assignees) {
      AccountLink link = flowAuthor(srv, ctx, a, people);
      if (!link.Name.empty()) row.People.push_back(std::move(link));
    }
    row.Extra = is.Milestone;
    // Only open rows show a count. An issue missing from the map, or a failed count query, leaves
    // the row's default.
    if (row.State == "open") {
      if (auto it = comments.find(is.ID); it != comments.end()) row.Comments = it->second;
    }
    out.Rows.push_back(std::move(row));
  }
  return out;
}

namespace {

tmpl::Value linksValue(const std::vector<AccountLink>& links) {
  return tmpl::ListOf(links, [](const AccountLink& a) {
    return tmpl::Value(tmpl::Map{{"Name", a.Name}, {"URL", a.URL}});
  });
}

tmpl::Value labelsValue(const std::vector<store::Label>& labels) {
  return tmpl::ListOf(labels, [](const store::Label& l) {
    return tmpl::Value(tmpl::Map{{"Name", l.Name}, {"Color", l.Color}});
  });
}

// HTML is handed over as finished markup, so IssueRow.HTML must hold rendered output and never the
// raw description. The other texts go in as plain values.
tmpl::Value rowValue(const IssueRow& row) {
  return tmpl::Value(tmpl::Map{
      {"Number", row.Number},
      {"Title", row.Title},
      {"Status", row.Status},
      {"Author", row.Author},
      {"AuthorURL", row.AuthorURL},
      {"Confidential", row.Confidential},
      {"Milestone", row.Milestone},
      {"Due", row.Due},
      {"When", row.When},
      {"Assignees", row.Assignees},
      {"People", linksValue(row.People)},
      {"Labels", labelsValue(row.Labels)},
      {"HTML", tmpl::TrustedHtml(row.HTML)},
  });
}

// Serves labels and people alike: a label brings a colour and no avatar, a person an avatar and no
// colour, and the template receives both keys either way.
tmpl::Value choicesValue(const std::vector<IssueChoice>& list) {
  return tmpl::ListOf(list, [](const IssueChoice& c) {
    return tmpl::Value(
        tmpl::Map{{"Name", c.Name}, {"Color", c.Color}, {"AvatarURL", c.AvatarURL}, {"On", c.On}});
  });
}

}  // namespace

// The template sees only the keys listed here, so a new IssueBoard field stays invisible until it
// is added. "One" is an empty value when the board shows no single issue; related issues pass
// through the same rowValue and have the same keys.
tmpl::Value issueBoardValue(const IssueBoard& b) {
  tmpl::List notes;
  for (const IssueNoteRow& n : b.Notes) {
    notes.push_back(tmpl::Value(tmpl::Map{{"Author", n.Author},
                                          {"AuthorURL", n.AuthorURL},
                                          {"When", n.When},
                                          {"HTML", tmpl::TrustedHtml(n.HTML)}}));
  }
  return tmpl::Value(tmpl::Map{
      {"One", b.One ? rowValue(*b.One) : tmpl::Value()},
      {"Notes", tmpl::Value(std::move(notes))},
      {"Labels", choicesValue(b.Labels)},
      {"Milestones",
       tmpl::ListOf(b.Milestones,
                    [](const store::Milestone& m) {
                      return tmpl::Value(tmpl::Map{{"Title", m.Title}, {"DueOn", m.DueOn}});
                    })},
      {"People", choicesValue(b.People)},
      {"Query", b.Query},
      {"Label", b.Label},
      {"Assignee", b.Assignee},
      {"Milestone", b.Milestone},
      {"Due", b.Due},
      {"FormTitle", b.FormTitle},
      {"FormBody", b.FormBody},
      {"Confidential", b.Confidential},
      {"CanCreate", b.CanCreate},
      {"CanTriage", b.CanTriage},
      {"CanEdit", b.CanEdit},
      {"CanClose", b.CanClose},
      {"CanReopen", b.CanReopen},
      {"CanDelete", b.CanDelete},
      {"Relate", b.Relate},
      {"Related", tmpl::ListOf(b.Related, rowValue)},
      {"Tpls", tmpl::ListOf(b.Tpls, [](const std::string& s) { return tmpl::Value(s); })},
      {"Tpl", b.Tpl},
  });
}

}  // namespace wendrix::server
