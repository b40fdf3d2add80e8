// The issue event: the facts issueops reads, copied into the webhook's event and dispatched.
#include "server/issues/issue_hook.h"

#include <utility>

#include "issueops/event.h"
#include "server/core/server.h"
#include "server/webhooks/webhooks_area.h"
#include "store/repos.h"
#include "webhook/event.h"

namespace wendrix::server {

// Turns a change to an issue into a webhook event: issueops reads the facts from the store, they
// are moved field by field into the webhook's own types, and Dispatch sends them under the
// repository's ID. The caller passes a number rather than an issue, so its change must be stored
// before the call. issueEnv wraps the same function as a callback, so closing steps run by
// issueops raise the same event.
void issueHook(Server& srv, std::int64_t number, std::string_view actor, std::string_view kind,
               std::string_view comment, const store::Repo& repo) {
  if (!srv.Store) return;
  auto facts =
      issueops::issueEvent(*srv.Store, srv.Cfg.BaseURL, number, actor, kind, comment, repo);
  // Without facts there is no event, and the caller is not told, since nothing is returned.
  if (!facts) return;
  webhook::Event ev;
  ev.Type = std::move(facts->Type);
  ev.Project = std::move(facts->Project);
  ev.Summary = std::move(facts->Summary);
  ev.URL = std::move(facts->URL);
  ev.Actor = std::move(facts->Actor);
  ev.Comment = std::move(facts->Comment);
  issueops::IssueEventInfo& in = facts->Issue;
  webhook::IssueInfo info;
  info.ID = in.ID;
  info.Title = std::move(in.Title);
  info.Description = std::move(in.Description);
  info.Status = std::move(in.Status);
  info.Confidential = in.Confidential;
  info.Author = std::move(in.Author);
  info.Assignees = std::move(in.Assignees);
  info.Labels = std::move(in.Labels);
  info.Milestone = std::move(in.Milestone);
  info.DueDate = std::move(in.DueDate);
  info.Action = std::move(in.Action);
  info.URL = std::move(in.URL);
  ev.Issue = std::move(info);
  Dispatch(srv, repo.ID, std::move(ev));
}

issueops::Env issueEnv(Server& srv) {
  issueops::Env env;
  env.Store = srv.Store;
  env.Git = srv.Git;
  env.Storage = srv.StoragePath();
  // The lambda holds srv by reference, so neither the Env nor a copy of its hook may outlive the
  // server.
  env.Hook = [&srv](std::int64_t number, std::string_view actor, std::string_view kind,
                    std::string_view comment, const store::Repo& repo) {
    issueHook(srv, number, actor, kind, comment, repo);
  };
  return env;
}

}  // namespace wendrix::server
