// The facts of an issue's webhook event.
#include "issueops/event.h"

#include "base/context.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "issueops/fold.h"
#include "issueops/helpers.h"
#include "store/issues.h"

namespace wendrix::issueops {

std::string issueSummary(std::string_view kind, std::int64_t number, std::string_view title) {
  static const i18n::Lang kEnglish("en");
  std::string n = std::to_string(number);
  // The comment summary takes only the number, so it returns before the call below that also
  // passes the title.
  if (kind == "commented") return i18n::T(kEnglish, "hook.issueComment", n);
  std::string_view key = "hook.issueOpened";
  if (kind == "closed") key = "hook.issueClosed";
  if (kind == "reopened") key = "hook.issueReopened";
  if (kind == "updated") key = "hook.issueUpdated";
  return i18n::T(kEnglish, key, n, title);
}

std::optional<IssueEvent> issueEvent(store::Store& st, std::string_view base_url,
                                     std::int64_t number, std::string_view actor,
                                     std::string_view kind, std::string_view comment,
                                     const store::Repo& repo, std::chrono::milliseconds limit) {
  // The limit covers this one read. Cancelling before the result is tested releases the context
  // whether or not the issue was found.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto issue = store::IssueByNumber(st, ctx, repo.ID, number);
  cancel();
  if (!issue) return std::nullopt;
  IssueEvent ev;
  ev.Project = repo.FullPath();
  ev.Summary = issueSummary(kind, number, issue->Title);
  // issuePath starts with "/", so a slash left on the base URL would be doubled. For owner "ann",
  // repository "app" and number 7 the part added is "/ann/app/-/issues/7".
  ev.URL = std::string(base::TrimRightView(base_url, "/")) + issuePath(number, repo);
  ev.Actor = std::string(actor);
  // Comment text passed along with another kind is dropped.
  if (kind == "commented") ev.Comment = std::string(comment);
  IssueEventInfo& info = ev.Issue;
  info.ID = issue->Number;
  info.Title = issue->Title;
  info.Description = issue->Description;
  info.Status = issue->Status;
  info.Confidential = issue->Confidential;
  info.Author = issue->Author;
  info.Assignees = issue->Assignees;
  info.Labels = labelNames(*issue);
  info.Milestone = issue->Milestone;
  info.DueDate = issue->DueOn;
  // The kind goes out as given, even one that issueSummary words as "opened".
  info.Action = std::string(kind);
  info.URL = ev.URL;
  return ev;
}

}  // namespace wendrix::issueops
