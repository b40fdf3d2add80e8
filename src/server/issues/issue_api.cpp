// The issue JSON API: issues, comments, labels and milestones of one repository.
#include "server/issues/issue_api.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "http/request.h"
#include "http/response.h"
#include "issueops/fold.h"
#include "issueops/helpers.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/issues/issue_auth.h"
#include "server/issues/issue_body.h"
#include "server/issues/issue_hook.h"
#include "store/issues.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;  // Objects keep their keys in alphabetical order.

// A success: the status and the value (none for 204).
struct reply {
  // A reply that sets nothing is a 200 with a null body.
  int status = 200;
  json body;
};

// The single exit of every handler below. They return a value or an error and never touch the
// response, so an early return by TRY or Fail cannot leave a partly written answer; the status of
// a failure travels inside the error.
void answer(Server& srv, http::ResponseWriter& w, http::Request& r, const Result<reply>& done) {
  if (!done) return answerStatus(srv, w, r, done.error());
  writeJSON(w, done->status, done->body);
}

// Writes answer a refusal of the store, the fold and the resolvers with 400 and the error's
// text, a failure of the store with 500 (inputError); reads of lists and of an issue after a
// change with 500.
template <class T>
Result<T> asBad(Result<T> r) {
  if (!r) return Fail(inputError(r.error()));
  return r;
}
template <class T>
Result<T> asBroken(Result<T> r) {
  if (!r) return Fail(opError(500, r.error()));
  return r;
}

// A null notes pointer leaves the "notes" key out, while an empty vector gives "notes": []. A
// client can therefore tell "not included" from "no comments". The object says "status" where an
// update request says "state".
json issueJSON(Server& srv, const store::Issue& is, const store::Repo& repo,
               const std::vector<store::IssueNote>* notes) {
  json labels = json::array();
  for (const store::Label& l : is.Labels) labels.push_back(l.Name);
  json o = {
      {"id", is.Number},
      {"title", is.Title},
      {"description", is.Description},
      {"status", is.Status},
      {"confidential", is.Confidential},
      {"author", is.Author},
      {"assignees", json(is.Assignees)},  // [] when there are none.
      {"labels", std::move(labels)},
      {"milestone", is.Milestone},
      {"due_date", is.DueOn},
      {"created_at", rfcTime(is.CreatedAt)},
      {"updated_at", rfcTime(is.UpdatedAt)},
      {"web_url", std::string(base::TrimRightView(srv.Cfg.BaseURL, "/")) +
                      issueops::issuePath(is.Number, repo)},
  };
  // An issue without a closing time has no "closed_at" key at all, so clients test for the key and
  // not for null.
  if (!base::IsZero(is.ClosedAt)) o["closed_at"] = rfcTime(is.ClosedAt);
  if (notes) {
    json list = json::array();
    for (const store::IssueNote& n : *notes)
      list.push_back({{"id", n.ID},
                      {"author", n.Author},
                      {"body", n.Body},
                      {"created_at", rfcTime(n.CreatedAt)}});
    o["notes"] = std::move(list);
  }
  return o;
}

// Has the same four keys as the entries of "notes" in issueJSON; a change to one belongs in the
// other.
json noteJSON(const store::IssueNote& n) {
  return {
      {"id", n.ID}, {"author", n.Author}, {"body", n.Body}, {"created_at", rfcTime(n.CreatedAt)}};
}

// The issue object with its comments; without them when they cannot be read.
json withNotes(Server& srv, http::Request& r, const store::Issue& is, const store::Repo& repo) {
  // Its callers have already stored their change, so a failed read of the comments must not turn
  // the answer into an error that invites a repeat. getIssue, which changed nothing, reports the
  // same failure with 500.
  auto notes = store::ListIssueNotes(*srv.Store, r.Context(), is.ID);
  return issueJSON(srv, is, repo, notes ? &*notes : nullptr);
}

// {number} of a single-issue route, the issue and the confidential rule: 404 for a number
// that is not a positive decimal, an unknown issue and one hidden from the caller.
Result<store::Issue> visibleIssue(Server& srv, http::Request& r, const issueCaller& c) {
  auto number = idOf(r.PathValue("number"));
  if (!number) return Fail(notFound());
  // The number counts within one repository and is looked up together with the repository's id.
  // The later store calls mostly take is.ID, which is a different value.
  auto is = TRY(found(store::IssueByNumber(*srv.Store, r.Context(), c.Repo.ID, *number)));
  if (!issueops::issueVisible(is, c.Role, c.User.ID)) return Fail(notFound());
  return is;
}

// The label, assignee, milestone and due-date members of a new issue, names resolved.
Status applyIssueWrite(Server& srv, const base::Context& ctx, const store::Repo& repo,
                       const issueWrite& in, store::NewIssue& out) {
  // Only members present in the request are touched. The first name that cannot be resolved ends
  // the call, which createIssue makes before it stores anything.
  store::Store& st = *srv.Store;
  if (in.Labels) out.LabelIDs = TRY(asBad(issueops::resolveLabels(st, ctx, repo.ID, *in.Labels)));
  if (in.Assignees)
    out.AssigneeIDs = TRY(asBad(issueops::resolveAssignees(st, ctx, *in.Assignees, repo)));
  if (in.Milestone)
    out.MilestoneID = TRY(asBad(issueops::resolveMilestone(st, ctx, repo.ID, *in.Milestone)));
  if (in.DueDate) out.DueOn = *in.DueDate;
  return {};
}

Result<reply> listIssues(Server& srv, http::Request& r) {
  issueCaller c = TRY(issueAuth(srv, r, issueAccess::kRead));
  const http::Values& q = r.Query();
  store::IssueFilter f;
  const std::string state = q.Get("state");
  // An unknown state is no error: "state=foo" and a missing state both list the open issues.
  f.State = state == "closed" || state == "all" ? state : "open";
  f.Query = q.Get("q");
  f.Label = q.Get("label");
  f.Assignee = q.Get("assignee");
  // The viewer's id (0 for an anonymous reader) and the triage right travel in the filter. The
  // loop below makes no visibility check of its own, so hiding confidential issues is left to the
  // query.
  f.ViewerID = c.User.ID;
  f.Triage = c.Role.CanTriageIssue();
  auto issues = TRY(asBroken(store::ListIssues(*srv.Store, r.Context(), c.Repo.ID, f)));
  json list = json::array();
  // The null pointer keeps comments out of lists and saves a query for each issue.
  for (const store::Issue& is : issues) list.push_back(issueJSON(srv, is, c.Repo, nullptr));
  return reply{200, {{"issues", std::move(list)}}};
}

Result<reply> createIssue(Server& srv, http::Request& r) {
  issueCaller c = TRY(issueAuth(srv, r, issueAccess::kWrite));
  if (!c.Role.CanCreateIssue()) return Fail(forbidden());
  issueWrite in;
  TRY(readJSON(r, in));
  // A title of nothing but spaces is refused like a missing one, but an accepted title is passed
  // on untrimmed.
  if (!in.Title || base::TrimUnicodeSpace(*in.Title).empty())
    return Fail(issueError(400, "err.issueTitle"));
  const base::Context& ctx = r.Context();
  const bool triage = c.Role.CanTriageIssue();
  store::NewIssue ni;
  ni.Title = *in.Title;
  ni.Description = in.Description.value_or("");
  ni.Confidential = in.Confidential.value_or(false);
  // Presence counts, not content: an empty label list that was sent still needs the triage right.
  // "confidential" is not in this test, so any author may set it on a new issue.
  if (in.Labels || in.Assignees || in.Milestone || in.DueDate) {
    if (!triage) return Fail(forbidden());
    TRY(applyIssueWrite(srv, ctx, c.Repo, in, ni));
  }
  // Quick actions of the description act on what the request asked for; "/confidential" is
  // open to every author of a new issue.
  issueops::quickState seed;
  // The seed takes names, not the ids just resolved, because the fold works on names and returns
  // ids itself.
  seed.Labels = in.Labels.value_or(std::vector<std::string>{});
  seed.Assignees = in.Assignees.value_or(std::vector<std::string>{});
  seed.Milestone = in.Milestone.value_or("");
  seed.Due = ni.DueOn;
  seed.Confidential = ni.Confidential;
  // The last argument is true for a new issue alone; updateIssue and addNote pass false.
  auto fold =
      TRY(asBad(issueops::foldQuick(*srv.Store, ctx, c.Repo, seed, ni.Description, triage, true)));
  // From here on the description is the text the fold left over, and that is what gets stored.
  ni.Description = std::move(fold.Text);
  // The fold's list replaces the one resolved above and loses nothing, since the fold began with
  // the requested names. With "bug" in the request and a quick action that adds "ui", LabelIDs
  // stands for both.
  if (fold.LabelsSet) ni.LabelIDs = fold.LabelIDs;
  if (fold.AssigneesSet) ni.AssigneeIDs = fold.AssigneeIDs;
  // Milestone, due date and confidentiality come back as one group. Those that no quick action
  // touched still hold the seeded values, so copying all three does not undo the request.
  if (fold.MetaSet) {
    ni.MilestoneID = fold.MilestoneID;
    ni.DueOn = fold.Due;
    ni.Confidential = fold.Confidential;
  }
  auto is = TRY(asBad(store::CreateIssue(*srv.Store, ctx, c.Repo.ID, c.User.ID, ni)));
  // Raised only after the store has accepted the issue, so a refused creation sends no event.
  issueHook(srv, is.Number, c.User.Username, "opened", "", c.Repo);
  return reply{201, withNotes(srv, r, is, c.Repo)};
}

Result<reply> getIssue(Server& srv, http::Request& r) {
  issueCaller c = TRY(issueAuth(srv, r, issueAccess::kRead));
  store::Issue is = TRY(visibleIssue(srv, r, c));
  auto notes = TRY(asBroken(store::ListIssueNotes(*srv.Store, r.Context(), is.ID)));
  return reply{200, issueJSON(srv, is, c.Repo, &notes)};
}

// Every check that writes nothing (rights, "state", due date, the fold of the description, the
// names) runs before the first write, so a refused update stores nothing; only a failing store
// can leave one half done, and then no event is raised.
Result<reply> updateIssue(Server& srv, http::Request& r) {
  issueCaller c = TRY(issueAuth(srv, r, issueAccess::kWrite));
  store::Issue is = TRY(visibleIssue(srv, r, c));
  // Id 0 is the empty user. Without the first test it would count as the author of an issue whose
  // AuthorID is also 0.
  const bool author = c.User.ID != 0 && c.User.ID == is.AuthorID;
  const bool triage = c.Role.CanTriageIssue();
  if (!author && !triage) return Fail(forbidden());
  issueWrite in;
  TRY(readJSON(r, in));
  // An author below reporter changes title, description and state only.
  if (in.triage() && !triage) return Fail(forbidden());
  if (in.State && *in.State != "open" && *in.State != "closed")
    return Fail(issueError(400, "err.issueState"));
  // Nothing else looks at the due date before the first write. Without this check a bad date would
  // surface in SetIssueMeta, after the text had been stored.
  if (in.DueDate) TRY(asBad(store::ValidDue(*in.DueDate)));

  store::Store& st = *srv.Store;
  const base::Context& ctx = r.Context();
  // The seed is the issue as it will stand after the request: the stored state, overlaid with each
  // member that was sent. Quick actions in the new description then work on top of both.
  issueops::quickState seed = issueops::quickFromIssue(is);
  if (in.Labels) seed.Labels = *in.Labels;
  if (in.Assignees) seed.Assignees = *in.Assignees;
  if (in.Milestone) seed.Milestone = *in.Milestone;
  if (in.DueDate) seed.Due = *in.DueDate;
  if (in.Confidential) seed.Confidential = *in.Confidential;
  const bool text = in.Title || in.Description;
  // UpdateIssueText writes title and description together, so the one not sent has to be filled
  // from the stored issue.
  std::string title = in.Title.value_or(is.Title);
  std::string description = is.Description;
  std::optional<issueops::quickResult> fold;
  // Only a description sent with this request is folded. A change of title alone does not run the
  // stored description through the fold again.
  if (in.Description) {
    fold = TRY(asBad(issueops::foldQuick(st, ctx, c.Repo, seed, *in.Description, triage, false)));
    description = fold->Text;
  }
  // No value means "leave as it is", an empty list means "remove all"; a plain vector could not
  // tell the two apart.
  std::optional<std::vector<std::int64_t>> labels, assignees;
  // Labels the fold has set are stored by persistQuick and already include the requested ones.
  // Writing in.Labels after that would undo the quick action: "bug" sent and "ui" added by the
  // description would end as "bug" alone. Assignees follow the same rule.
  if (in.Labels && !(fold && fold->LabelsSet))
    labels = TRY(asBad(issueops::resolveLabels(st, ctx, c.Repo.ID, *in.Labels)));
  if (in.Assignees && !(fold && fold->AssigneesSet))
    assignees = TRY(asBad(issueops::resolveAssignees(st, ctx, *in.Assignees, c.Repo)));
  // True when the request changes milestone, due date or confidentiality and the fold has not
  // taken over that group.
  const bool meta = !(fold && fold->MetaSet) && (in.Milestone || in.DueDate || in.Confidential);
  // SetIssueMeta writes the three values at once, so each one not sent keeps its stored value. A
  // request with only a due date must not clear the milestone.
  std::int64_t milestone = is.MilestoneID;
  if (meta && in.Milestone)
    milestone = TRY(asBad(issueops::resolveMilestone(st, ctx, c.Repo.ID, *in.Milestone)));

  // One request raises at most one event, and the last assignment wins: a new title sent with
  // "closed" is reported as "closed" and not as "updated".
  std::string action;
  if (text) {
    TRY(asBad(store::UpdateIssueText(st, ctx, is.ID, title, description)));
    if (fold) TRY(asBad(issueops::persistQuick(st, ctx, c.Repo, is.ID, *fold)));
    action = "updated";
  }
  if (labels) TRY(asBad(store::SetIssueLabels(st, ctx, c.Repo.ID, is.ID, *labels)));
  if (assignees) TRY(asBad(store::SetIssueAssignees(st, ctx, c.Repo.ID, is.ID, *assignees)));
  if (meta) {
    TRY(asBad(store::SetIssueMeta(st, ctx, c.Repo.ID, is.ID, milestone,
                                  in.Confidential.value_or(is.Confidential),
                                  in.DueDate.value_or(is.DueOn))));
  }
  if (in.triage()) action = "updated";
  if (in.State) {
    // Setting the state the issue already has reports no change. "open" sent alone for an open
    // issue leaves action empty, and no event is raised.
    bool changed = TRY(asBad(store::SetIssueState(st, ctx, is.ID, *in.State)));
    if (changed) action = *in.State == "closed" ? "closed" : "reopened";
  }
  // Read again because is still holds the values from before the writes.
  store::Issue now = TRY(asBroken(store::IssueByNumber(st, ctx, c.Repo.ID, is.Number)));
  if (!action.empty()) issueHook(srv, now.Number, c.User.Username, action, "", c.Repo);
  return reply{200, withNotes(srv, r, now, c.Repo)};
}

Result<reply> deleteIssue(Server& srv, http::Request& r) {
  issueCaller c = TRY(issueAuth(srv, r, issueAccess::kWrite));
  store::Issue is = TRY(visibleIssue(srv, r, c));
  // Checked after visibleIssue, so a hidden issue answers 404 and does not reveal itself through a
  // 403.
  if (!c.Role.CanManageSettings()) return Fail(forbidden());
  TRY(asBad(store::DeleteIssue(*srv.Store, r.Context(), c.Repo.ID, is.ID)));
  return reply{204, nullptr};
}

Result<reply> addNote(Server& srv, http::Request& r) {
  issueCaller c = TRY(issueAuth(srv, r, issueAccess::kWrite));
  if (!c.Role.CanCreateIssue()) return Fail(forbidden());
  store::Issue is = TRY(visibleIssue(srv, r, c));
  noteWrite in;
  TRY(readJSON(r, in));
  store::Store& st = *srv.Store;
  const base::Context& ctx = r.Context();
  // The quick actions of a comment start from the stored issue, as there are no other request
  // members to overlay.
  auto fold = TRY(asBad(issueops::foldQuick(st, ctx, c.Repo, issueops::quickFromIssue(is), in.Body,
                                            c.Role.CanTriageIssue(), false)));
  // A view into fold.Text, so fold must stay alive and unchanged while body is in use. The trimmed
  // view serves the checks only; the note is stored from fold.Text.
  const std::string_view body = base::TrimUnicodeSpace(fold.Text);
  // A comment the store would refuse stores none of its quick actions either.
  if (base::RuneCount(body) > store::kIssueBodyMax) return Fail(issueError(400, "err.issueBody"));
  // Blank text is fine when quick actions did something; a comment with neither has nothing to
  // store.
  if (body.empty() && !fold.touched()) return Fail(issueError(400, "err.issueNote"));
  TRY(asBad(issueops::persistQuick(st, ctx, c.Repo, is.ID, fold)));
  // Text makes it a comment: 201 with the note and a "commented" event, even if quick actions ran
  // as well. Quick actions alone give 200 with the updated issue and an "updated" event.
  if (!body.empty()) {
    auto note = TRY(asBad(store::AddIssueNote(st, ctx, c.Repo.ID, is.ID, c.User.ID, fold.Text)));
    issueHook(srv, is.Number, c.User.Username, "commented", note.Body, c.Repo);
    return reply{201, noteJSON(note)};
  }
  // Only quick actions, and they were applied.
  issueHook(srv, is.Number, c.User.Username, "updated", "", c.Repo);
  store::Issue now = TRY(asBroken(store::IssueByNumber(st, ctx, c.Repo.ID, is.Number)));
  return reply{200, withNotes(srv, r, now, c.Repo)};
}

// Reading needs only read access; a write needs the write scope from issueAuth and then the right
// to manage settings.
Result<reply> labels(Server& srv, http::Request& r) {
  const bool write = r.Method() == "POST";
  issueCaller c = TRY(issueAuth(srv, r, write ? issueAccess::kWrite : issueAccess::kRead));
  auto label = [](const store::Label& l) {
    return json{{"id", l.ID}, {"name", l.Name}, {"color", l.Color}};
  };
  if (!write) {
    auto all = TRY(asBroken(store::ListLabels(*srv.Store, r.Context(), c.Repo.ID)));
    json list = json::array();
    for (const store::Label& l : all) list.push_back(label(l));
    return reply{200, {{"labels", std::move(list)}}};
  }
  if (!c.Role.CanManageSettings()) return Fail(issueError(403, "err.onlyAdmin"));
  labelWrite in;
  TRY(readJSON(r, in));
  // Creates the label or changes the one of that name; the answer is 201 in both cases.
  auto l = TRY(asBad(store::UpsertLabel(*srv.Store, r.Context(), c.Repo.ID, in.Name, in.Color)));
  return reply{201, label(l)};
}

// Follows the same steps as labels, with the title as the key that decides between creating and
// changing. The date is called "due_on" here but "due_date" in an issue object.
Result<reply> milestones(Server& srv, http::Request& r) {
  const bool write = r.Method() == "POST";
  issueCaller c = TRY(issueAuth(srv, r, write ? issueAccess::kWrite : issueAccess::kRead));
  auto milestone = [](const store::Milestone& m) {
    return json{{"id", m.ID}, {"title", m.Title}, {"due_on", m.DueOn}, {"state", m.State}};
  };
  if (!write) {
    auto all = TRY(asBroken(store::ListMilestones(*srv.Store, r.Context(), c.Repo.ID)));
    json list = json::array();
    for (const store::Milestone& m : all) list.push_back(milestone(m));
    return reply{200, {{"milestones", std::move(list)}}};
  }
  if (!c.Role.CanManageSettings()) return Fail(issueError(403, "err.onlyAdmin"));
  milestoneWrite in;
  TRY(readJSON(r, in));
  auto m =
      TRY(asBad(store::UpsertMilestone(*srv.Store, r.Context(), c.Repo.ID, in.Title, in.DueOn)));
  return reply{201, milestone(m)};
}

}  // namespace

// Every method other than POST lists.
void issuesAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  answer(srv, w, r, r.Method() == "POST" ? createIssue(srv, r) : listIssues(srv, r));
}

// Anything but PUT and DELETE is treated as a read.
void issueAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (r.Method() == "PUT") return answer(srv, w, r, updateIssue(srv, r));
  if (r.Method() == "DELETE") return answer(srv, w, r, deleteIssue(srv, r));
  answer(srv, w, r, getIssue(srv, r));
}

void issueNoteAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  answer(srv, w, r, addNote(srv, r));
}

void labelsAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  answer(srv, w, r, labels(srv, r));
}

void milestonesAPI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  answer(srv, w, r, milestones(srv, r));
}

}  // namespace wendrix::server
