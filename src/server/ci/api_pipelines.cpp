// The JSON API's pipeline and job actions.
#include "server/ci/api_pipelines.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "access/roles.h"
#include "base/strings.h"
#include "http/request.h"
#include "server/ci/ci_ops.h"
#include "server/ci/pipeline_rows.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/repo/api_guard.h"
#include "store/job_runs.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::string pipelineURL(Server& srv, const store::Repo& repo, std::int64_t id) {
  return absURL(srv.Cfg.BaseURL,
                "/" + repo.OwnerPath + "/" + repo.Name + "/-/pipelines/" + std::to_string(id));
}

// The repository, pipeline and job of a job route for a caller with at least that role; with
// OK false it has answered.
struct FoundJob {
  store::Repo Repo;
  store::Pipeline Pipeline;
  store::Job Job;
  bool OK = false;
};

FoundJob apiFindJobFull(Server& srv, http::ResponseWriter& w, http::Request& r,
                        std::string_view need) {
  FoundJob f;
  RepoGuard g = apiRepo(srv, w, r, need);
  if (!g.OK) return f;
  const auto pid = pathID(r.PathValue("id"));
  const auto jid = pathID(r.PathValue("job"));
  if (!pid || !jid) {
    writeAPIErr(srv, w, r, notFound());
    return f;
  }
  auto p = store::PipelineByID(*srv.Store, r.Context(), g.Repo.ID, *pid);
  if (!p) {
    writeAPIErr(srv, w, r, notFound(p.error()));
    return f;
  }
  auto jobs =
      store::JobsByPipeline(*srv.Store, r.Context(), p->ID).value_or(std::vector<store::Job>{});
  for (auto& j : jobs) {
    if (j.ID != *jid) continue;
    f = {g.Repo, *p, std::move(j), true};
    return f;
  }
  writeAPIErr(srv, w, r, notFound());
  return f;
}

void apiJobAction(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view action) {
  FoundJob f = apiFindJobFull(srv, w, r, access::kDeveloper);
  if (!f.OK) return;
  const bool force = action == "cancel" && forceParam(r);
  auto done = opJobActionForce(srv, r.Context(), apiUser(r), f.Repo, f.Pipeline.ID, f.Job.ID,
                               action, force);
  if (!done) return writeAPIErr(srv, w, r, done.error());
  writeJSON(w, 200, jobJSON(srv, r.Context(), *done));
}

// {id} of the path; answers 404 itself when it is no decimal number.
std::optional<std::int64_t> pipelineParam(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r.PathValue("id"));
  if (!id) writeAPIErr(srv, w, r, notFound());
  return id;
}

}  // namespace

std::string pageURL(Server& srv, std::string_view path, const store::Repo& repo) {
  std::string tail(path);
  if (!tail.starts_with('/')) tail.insert(tail.begin(), '/');
  return std::string(base::TrimRightView(srv.Cfg.BaseURL, "/")) + "/" + repo.OwnerPath + "/" +
         repo.Name + tail;
}

ordered_json pipeJSON(Server& srv, const store::Repo& repo, const store::Pipeline& p) {
  ordered_json o;
  o["id"] = p.ID;
  o["sha"] = p.CommitSHA;
  o["ref"] = p.Ref;
  o["status"] = pipeStatusFor(srv, p);
  o["source"] = p.Source;
  o["actor"] = p.Actor;
  o["created_at"] = rfcTime(p.CreatedAt);
  o["started_at"] = rfcTime(p.StartedAt);
  o["finished_at"] = rfcTime(p.FinishedAt);
  o["web_url"] = pipelineURL(srv, repo, p.ID);
  return o;
}

ordered_json jobJSON(Server& srv, const base::Context& ctx, const store::Job& j) {
  ordered_json o;
  o["id"] = j.ID;
  o["name"] = j.Name;
  o["stage"] = j.Stage;
  o["status"] = std::string(store::JobStatusText(j.Status));
  o["display_status"] = j.Obsolete() ? "obsolete" : std::string(store::JobStatusText(j.Status));
  o["when"] = j.When;
  o["allow_failure"] = j.AllowFailure;
  o["do_not_interrupt"] = j.DoNotInterrupt;
  o["started_at"] = rfcTime(j.StartedAt);
  o["finished_at"] = rfcTime(j.FinishedAt);
  const std::string_view cancel = j.CancelReason();
  o["cancel_reason"] = cancel.empty() ? ordered_json() : ordered_json(std::string(cancel));
  const store::JobReason failure = j.FailureReason();
  o["failure_reason"] = failure == store::JobReason::kNone
                            ? ordered_json()
                            : ordered_json(std::string(store::JobReasonText(failure)));
  const store::JobRun run = store::JobRunOf(*srv.Store, ctx, j.ID);
  if (run.RunnerName.empty()) {
    o["runner"] = nullptr;
  } else {
    o["runner"] = ordered_json{{"id", run.RunnerID},
                               {"name", run.RunnerName},
                               {"kind", run.RunnerID < 1 ? "builtin" : "remote"}};
  }
  return o;
}

void apiPipelines(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // FIXME: GET lists the pipelines once the pipeline list is served here.
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  auto body = readBody(r);
  if (!body) return writeAPIErr(srv, w, r, body.error());
  auto ref = bodyString(*body, "ref");
  if (!ref) return writeAPIErr(srv, w, r, ref.error());
  auto id = opRunPipeline(srv, r.Context(), apiUser(r), g.Repo, ref->value_or(""), "api");
  if (!id) return writeAPIErr(srv, w, r, id.error());
  if (auto p = store::PipelineByID(*srv.Store, r.Context(), g.Repo.ID, *id))
    return writeJSON(w, 201, pipeJSON(srv, g.Repo, *p));
  ordered_json o;
  o["id"] = *id;
  o["web_url"] = pipelineURL(srv, g.Repo, *id);
  writeJSON(w, 201, o);
}

void apiRetryPipeline(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kDeveloper);
  if (!g.OK) return;
  auto id = pipelineParam(srv, w, r);
  if (!id) return;
  auto body = readBody(r);
  if (!body) return writeAPIErr(srv, w, r, body.error());
  auto modeIn = bodyString(*body, "mode");
  if (!modeIn) return writeAPIErr(srv, w, r, modeIn.error());
  std::string mode = base::Trim(modeIn->value_or(""));
  if (mode.empty()) mode = "failed";
  auto made = opRetryPipeline(srv, r.Context(), apiUser(r), g.Repo, *id, mode);
  if (!made) return writeAPIErr(srv, w, r, made.error());
  auto p = store::PipelineByID(*srv.Store, r.Context(), g.Repo.ID, *made);
  if (!p) return writeAPIErr(srv, w, r, notFound(p.error()));
  writeJSON(w, mode == "all" ? 201 : 200, pipeJSON(srv, g.Repo, *p));
}

void apiCancelPipeline(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kDeveloper);
  if (!g.OK) return;
  auto id = pipelineParam(srv, w, r);
  if (!id) return;
  const bool force = forceParam(r);
  if (auto done = opCancelPipeline(srv, r.Context(), apiUser(r), g.Repo, *id, force); !done)
    return writeAPIErr(srv, w, r, done.error());
  if (auto p = store::PipelineByID(*srv.Store, r.Context(), g.Repo.ID, *id))
    return writeJSON(w, 200, pipeJSON(srv, g.Repo, *p));
  ordered_json o;
  o["id"] = *id;
  o["status"] = "canceled";
  o["web_url"] = pipelineURL(srv, g.Repo, *id);
  writeJSON(w, 200, o);
}

void apiPlayJob(Server& srv, http::ResponseWriter& w, http::Request& r) {
  apiJobAction(srv, w, r, "play");
}
void apiRetryJob(Server& srv, http::ResponseWriter& w, http::Request& r) {
  apiJobAction(srv, w, r, "retry");
}
void apiCancelJob(Server& srv, http::ResponseWriter& w, http::Request& r) {
  apiJobAction(srv, w, r, "cancel");
}

}  // namespace wendrix::server
