// The pipeline and job forms.
#include "server/ci/pipeline_forms.h"

#include <optional>
#include <vector>

#include "access/roles.h"
#include "base/strings.h"
#include "http/request.h"
#include "server/ci/ci_ops.h"
#include "server/ci/pipeline_page.h"
#include "server/core/answer.h"
#include "server/core/api_fields.h"
#include "server/core/back.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/repo/repo_guard.h"

namespace wendrix::server {

namespace {

// Handles the forms that start, retry or cancel a pipeline and cancel or play a job. Each handler
// first goes through developerForm, which checks role and form token, then runs the shared
// operation and redirects with a notice or an error. Canceling and playing a job share jobAction
// and differ only in the action's name. Once a helper has reported failure the response is already
// written, so the handler must return without touching it.
std::string pipelinesPage(const store::Repo& repo) {
  return "/" + repo.OwnerPath + "/" + repo.Name + "/-/pipelines";
}

// The guard (developer) and the form token; false when one of them has answered.
std::optional<Guarded> developerForm(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kDeveloper);
  if (!g.ok) return std::nullopt;
  if (!csrfOK(w, r)) return std::nullopt;
  return g;
}

// The job forms answer every failure on the job page as a one-shot error.
void jobAction(Server& s, http::ResponseWriter& w, http::Request& r, std::string_view action) {
  auto g = developerForm(s, w, r);
  if (!g) return;
  auto found = jobFromRequest(s, w, r, g->repo);
  if (!found) return;
  const std::int64_t pid = found->Pipeline.ID, jid = found->Job.ID;
  const std::string target =
      pipelinesPage(g->repo) + "/" + std::to_string(pid) + "/jobs/" + std::to_string(jid);
  // Only a cancel reads the force field; a play passes false whatever the form sends.
  const bool force = action == "cancel" && forceParam(r);
  auto done = opJobActionForce(s, r.Context(), g->user, g->repo, pid, jid, action, force);
  if (!done) return s.redirect(w, r, target, "", formError(s, r, done.error()));
  s.redirect(w, r, target, tr(r, action == "cancel" ? "flash.canceled" : "flash.pipeline"), "");
}

}  // namespace

std::string safeRepoBack(std::string_view back_in, const store::Repo& repo) {
  const std::string back = base::Trim(back_in);
  // The fallback handed to localBack is empty, so an empty result means the link was refused.
  if (localBack(back, "").empty()) return "";
  const std::string base = "/" + repo.OwnerPath + "/" + repo.Name;
  // The added slash keeps out neighbours that share the prefix: for "/a/b", "/a/b/-/pipelines"
  // passes and "/a/bc" does not.
  if (back != base && !back.starts_with(base + "/")) return "";
  // The prefix test alone would let "/a/b/../c" through, which leads out of the repository.
  if (base::Contains(back, "..") || base::Contains(back, "\\") || base::Contains(back, "\n") ||
      base::Contains(back, "?")) {
    return "";
  }
  return back;
}

void runPipeline(Server& s, http::ResponseWriter& w, http::Request& r) {
  auto g = developerForm(s, w, r);
  if (!g) return;
  const std::string back = pipelinesPage(g->repo);
  keepDraft(r, "pipeline-run", {"ref"});
  auto id = opRunPipeline(s, r.Context(), g->user, g->repo, r.FormValue("ref"), "web");
  // uiOK takes a plain Status, so the new pipeline's id is dropped here and only an error is
  // passed on.
  if (!s.uiOK(w, r, back, id ? Status{} : Status(Fail(id.error())))) return;
  s.redirect(w, r, back, tr(r, "flash.pipeline"), "");
}

void retryPipeline(Server& s, http::ResponseWriter& w, http::Request& r) {
  auto g = developerForm(s, w, r);
  if (!g) return;
  // An id that does not parse ends as not found before the operation is called.
  const auto id = pathID(r.PathValue("id"));
  if (!id) return http::NotFound(w, r);
  std::string target = safeRepoBack(r.FormValue("back"), g->repo);
  // Without a usable back link the answer goes to the page of the retried pipeline.
  if (target.empty()) target = pipelinesPage(g->repo) + "/" + std::to_string(*id);
  const std::string mode = r.FormValue("mode");
  auto made = opRetryPipeline(s, r.Context(), g->user, g->repo, *id, mode);
  if (!s.uiOK(w, r, target, made ? Status{} : Status(Fail(made.error())))) return;
  // In this mode the operation's result is the pipeline to show, and it replaces even a valid back
  // link. The step comes after the error check because a failed result holds no id.
  if (mode == "all") target = pipelinesPage(g->repo) + "/" + std::to_string(*made);
  s.redirect(w, r, target, tr(r, "flash.pipeRetry"), "");
}

void cancelPipelineWeb(Server& s, http::ResponseWriter& w, http::Request& r) {
  auto g = developerForm(s, w, r);
  if (!g) return;
  const auto id = pathID(r.PathValue("id"));
  if (!id) return http::NotFound(w, r);
  const std::string target = pipelinesPage(g->repo) + "/" + std::to_string(*id);
  auto done = opCancelPipeline(s, r.Context(), g->user, g->repo, *id, forceParam(r));
  // The error travels with the redirect to the pipeline's page, as in jobAction, not through uiOK.
  if (!done) return s.redirect(w, r, target, "", formError(s, r, done.error()));
  s.redirect(w, r, target, tr(r, "flash.canceled"), "");
}

void cancelJobWeb(Server& s, http::ResponseWriter& w, http::Request& r) {
  jobAction(s, w, r, "cancel");
}

void playJob(Server& s, http::ResponseWriter& w, http::Request& r) { jobAction(s, w, r, "play"); }

}  // namespace wendrix::server
