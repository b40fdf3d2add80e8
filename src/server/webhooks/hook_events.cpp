// The events of pushes, merge requests and releases.
#include "server/webhooks/hook_events.h"

#include <string>
#include <utility>

#include "base/strings.h"
#include "gitrepo/run.h"
#include "i18n/i18n.h"
#include "server/core/server.h"
#include "server/webhooks/enrich.h"
#include "server/webhooks/webhooks_area.h"

namespace wendrix::server {

namespace {

// Built on the first call and kept for the life of the process. The language makes the
// initialisation of a local static safe when several threads arrive at once.
const i18n::Lang& english() {
  static const i18n::Lang kEnglish("en");
  return kEnglish;
}

// Git's null object name at SHA-1 length, 40 digits, which stands for "no commit".
constexpr std::string_view kZeroID = "0000000000000000000000000000000000000000";

}  // namespace

webhook::Event pushEvent(Server& srv, std::string_view actor, std::string_view ref,
                         std::string_view old_id, std::string_view new_id,
                         const store::Repo& repo) {
  webhook::Event ev;
  ev.Type = "push";
  ev.Project = repo.FullPath();
  // Ref keeps the full name beside the short one because the short one is ambiguous:
  // "refs/heads/v1" and "refs/tags/v1" both give the Branch "v1".
  ev.Branch = refName(ref);
  ev.Ref = std::string(ref);
  // For a newly created ref, an all-zero id of whatever length leaves as the 40-digit form.
  ev.Before = std::string(gitrepo::allZero(old_id) ? kZeroID : old_id);
  ev.After = std::string(new_id);
  // For a deleted ref Commit is empty while After keeps the zeros, so code that needs a real
  // commit can test Commit for emptiness.
  ev.Commit = gitrepo::allZero(new_id) ? "" : std::string(new_id);
  ev.Summary = i18n::T(english(), "hook.push", std::string(actor), ev.Branch, ev.Project);
  ev.URL = std::string(base::TrimRightView(srv.Cfg.BaseURL, "/")) + "/" + ev.Project;
  ev.Actor = std::string(actor);
  return ev;
}

webhook::Event mrEvent(Server& srv, std::string_view actor, std::string_view action,
                       std::string_view comment, const store::Repo& repo,
                       const store::MergeRequest& mr) {
  webhook::Event ev;
  ev.Type = "merge_request";
  ev.Project = repo.FullPath();
  // The branch the merge request goes into; the source branch is found in the MRInfo below.
  ev.Branch = mr.TargetBranch;
  ev.Actor = std::string(actor);
  ev.URL = mrURL(srv.Cfg.BaseURL, repo, mr.Number);
  ev.Comment = std::string(comment);
  const std::string n = std::to_string(mr.Number);
  if (action == "merged") {
    ev.Summary = i18n::T(english(), "hook.mrMerged", n, mr.Title);
  } else if (action == "commented") {
    // This summary has the number but neither title nor text; those travel in MergeRequest and
    // Comment.
    ev.Summary = i18n::T(english(), "hook.mrComment", n);
  } else {
    // Every other action, "opened" among them, shares this summary. The action itself is passed on
    // unchanged in info.Action.
    ev.Summary = i18n::T(english(), "hook.mr", n, mr.Title);
  }
  webhook::MRInfo info;
  info.ID = mr.Number;
  info.Title = mr.Title;
  info.Description = mr.Description;
  info.SourceBranch = mr.SourceBranch;
  info.TargetBranch = mr.TargetBranch;
  info.Status = std::string(store::MRStatusText(mr.Status));
  info.Author = mr.Author;
  info.Action = std::string(action);
  info.URL = ev.URL;
  ev.MergeRequest = std::move(info);
  return ev;
}

webhook::Event releaseEvent(Server& srv, std::string_view tag, std::string_view name,
                            std::string_view commit, const store::Repo& repo,
                            const std::vector<store::ReleaseAsset>& assets) {
  // Branch, Ref and Actor stay at their defaults, since the caller passes nothing to fill them
  // from.
  webhook::Event ev;
  ev.Type = "release_published";
  ev.Project = repo.FullPath();
  ev.Commit = std::string(commit);
  ev.ReleaseTag = std::string(tag);
  ev.Summary = i18n::T(english(), "hook.release", std::string(tag), ev.Project);
  ev.URL = releasesURL(srv.Cfg.BaseURL, repo);
  webhook::ReleaseInfo info;
  info.Tag = std::string(tag);
  info.Name = std::string(name);
  // The commit stands both on the event and in its release part, so either can be read alone.
  info.Commit = std::string(commit);
  for (const store::ReleaseAsset& a : assets)
    info.Assets.push_back({a.Name, assetURL(srv.Cfg.BaseURL, repo, tag, a.Name), a.Size});
  ev.Release = std::move(info);
  return ev;
}

}  // namespace wendrix::server
