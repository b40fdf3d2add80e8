// The JSON API's pipeline and job actions.
#include "server/ci/api_pipelines.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "access/roles.h"
#include "base/strings.h"
#include "ci/vars.h"
#include "http/content.h"
#include "http/request.h"
#include "server/ci/ci_ops.h"
#include "server/ci/pipeline_rows.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/core/stored_files.h"
#include "server/repo/api_guard.h"
#include "store/ci/artifacts.h"
#include "store/ci/job_runs.h"
#include "store/merge_requests.h"
#include "store/secrets.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

// Answers the JSON API's requests for pipelines, jobs and artifacts. A handler first has apiRepo
// check the repository and the caller's role, then loads the pipeline by repository and id; the
// routes of a single job do this through apiFindJobFull, which also picks the job. When such a
// helper reports failure the handler returns without writing, since the answer has been given.
// Reads turn store rows into JSON with pipeJSON, pipeJSONJobs and jobJSON; changes go through the
// shared op functions, and their outcome is then answered in the same shapes.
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

// Narrows down step by step: the role on the repository, the pipeline within that repository, the
// job within that pipeline. A job id that belongs to another pipeline therefore gets 404, even if
// the job exists. Each way out with OK false has written exactly one answer, so callers must not
// write another.
FoundJob apiFindJobFull(Server& srv, http::ResponseWriter& w, http::Request& r,
                        std::string_view need) {
  FoundJob f;
  RepoGuard g = apiRepo(srv, w, r, need);
  if (!g.OK) return f;
  const auto pid = idOf(r.PathValue("id"));
  const auto jid = idOf(r.PathValue("job"));
  if (!pid || !jid) {
    writeAPIErr(srv, w, r, notFound());
    return f;
  }
  auto p = store::PipelineByID(*srv.Store, r.Context(), g.Repo.ID, *pid);
  if (!p) {
    writeAPIErr(srv, w, r, notFound(p.error()));
    return f;
  }
  // A failed read counts as an empty list and ends in the 404 below.
  auto jobs =
      store::JobsByPipeline(*srv.Store, r.Context(), p->ID).value_or(std::vector<store::Job>{});
  for (auto& j : jobs) {
    if (j.ID != *jid) continue;
    // The job is moved out of the list, which is why the function returns at once instead of
    // looping on.
    f = {g.Repo, *p, std::move(j), true};
    return f;
  }
  writeAPIErr(srv, w, r, notFound());
  return f;
}

// Shared by play, retry and cancel. The job is looked up before the body is checked, so an unknown
// job answers 404 whatever was sent, and nothing is changed until both have passed.
void apiJobAction(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view action) {
  FoundJob f = apiFindJobFull(srv, w, r, access::kDeveloper);
  if (!f.OK) return;
  if (auto none = noBody(r); !none) return writeAPIErr(srv, w, r, none.error());
  // The force query counts for cancel only; play and retry pass false even when it is given.
  const bool force = action == "cancel" && forceParam(r);
  auto done = opJobActionForce(srv, r.Context(), apiUser(r), f.Repo, f.Pipeline.ID, f.Job.ID,
                               action, force);
  if (!done) return writeAPIErr(srv, w, r, done.error());
  writeJSON(w, 200, jobJSON(srv, r.Context(), *done));
}

// {id} of the path; answers 404 itself when it is no decimal number.
std::optional<std::int64_t> pipelineParam(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto id = idOf(r.PathValue("id"));
  if (!id) writeAPIErr(srv, w, r, notFound());
  return id;
}

// The secret values of the repository and of its group, for masking a log when it is read.
std::vector<std::string> maskValues(Server& srv, const base::Context& ctx,
                                    const store::Repo& repo) {
  const store::SecretSelection all{.Protected = true, .WriteOnly = true};
  std::vector<std::string> out;
  auto add = [&](store::ScopeKind kind, std::int64_t id) {
    for (auto& [name, value] : store::SecretValues(*srv.Store, ctx, kind, id, all)
                                   .value_or(std::map<std::string, std::string>{})) {
      out.push_back(value);
    }
  };
  add(store::ScopeKind::kRepo, repo.ID);
  // OwnerID is a group's id only when the owner is a group. Without the test, another kind of
  // owner's id could pick the secrets of an unrelated group with the same number.
  if (repo.OwnerKind == store::RepoOwner::kGroup) add(store::ScopeKind::kGroup, repo.OwnerID);
  return out;
}

// The type an artifact is served with, by its extension. Types a browser would run as a page
// (HTML, SVG, XML) are plain bytes.
std::string artifactType(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"txt", "text/plain; charset=utf-8"},
      {"log", "text/plain; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tgz", "application/gzip"},
      {"tar", "application/x-tar"},
  };
  // Only the last extension counts: "build.tar.gz" is looked up as "gz" and "SHOT.PNG" as "png". A
  // name without a dot, or with an extension not listed, is served as plain bytes.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = kTypes.find(base::ToLower(name.substr(dot + 1)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace

// Blank parameters set nothing, so a query without any of them gives a filter that keeps its
// defaults. "sha" can be combined with either of the others.
Result<store::PipelineFilter> pipelineFilter(Server& srv, http::Request& r,
                                             const store::Repo& repo) {
  store::PipelineFilter f;
  const http::Values& q = r.Query();
  const std::string sha = base::Trim(q.Get("sha"));
  if (!sha.empty()) {
    const bool hex = sha.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (sha.size() < 7 || sha.size() > 40 || !hex) {
      return Fail(opError(400, Error::Localised("err.badSHA")));
    }
    // Lowered after the check, which takes both cases: "ABCDEF1" is searched as "abcdef1".
    f.SHA = base::ToLower(sha);
  }
  const std::string ref = base::Trim(q.Get("ref"));
  if (!ref.empty()) {
    if (ref.starts_with("refs/")) {
      f.Refs = {ref};
    } else {
      // A short name may be a branch or a tag, so both are asked for: "v1" becomes "refs/heads/v1"
      // and "refs/tags/v1".
      f.Refs = {"refs/heads/" + ref, "refs/tags/" + ref};
    }
  }
  const std::string mr = base::Trim(q.Get("mr"));
  if (!mr.empty()) {
    auto number = idOf(mr);
    // Text that is no number is a bad request, 400; a number without a merge request is a 404
    // below.
    if (!number) return Fail(opError(400, Error::Localised("err.notFound")));
    auto found = store::MergeRequestByNumber(*srv.Store, r.Context(), repo.ID, *number);
    if (!found) return Fail(notFound(found.error()));
    // Needed because the branch set below would overwrite the refs taken from "ref". It comes
    // after the lookup, so an unknown merge request answers 404 even beside a "ref".
    if (!ref.empty()) return Fail(opError(400, Error::Localised("err.pipeFilter")));
    f.MRID = found->ID;
    f.Refs = {"refs/heads/" + found->SourceBranch};
  }
  return f;
}

// Extends pipeJSON's object and decides by the status found there, which pipeStatusFor worked out.
// It may read the store once more: the blocker for a waiting pipeline, the jobs for a cancelled
// one.
json pipeJSONJobs(Server& srv, const base::Context& ctx, const store::Repo& repo,
                  const store::Pipeline& p) {
  json o = pipeJSON(srv, repo, p);
  const std::string status = o["status"].get<std::string>();
  o["display_status"] = status;
  // Both keys are set to null first, so they are present whatever the status is.
  o["cancel_reason"] = nullptr;
  o["waiting_for"] = nullptr;
  if (status == "waiting_for_job") {
    // If no blocker is found, "waiting_for" stays null although the status still says the pipeline
    // waits.
    if (auto blocker = protectedBlocker(srv, ctx, p)) {
      json wf;
      wf["job_id"] = blocker->ID;
      wf["job_name"] = blocker->Name;
      wf["pipeline_id"] = blocker->PipelineID;
      o["waiting_for"] = std::move(wf);
    }
  }
  if (status == "canceled") {
    // The answer unless the jobs prove otherwise, and so also when they can't be read.
    o["cancel_reason"] = "manual";
    const std::vector<store::Job> jobs =
        store::JobsByPipeline(*srv.Store, ctx, p.ID).value_or(std::vector<store::Job>{});
    // seen keeps superseded from holding for lack of evidence: with no job that counts, the reason
    // stays "manual".
    bool seen = false, superseded = true;
    for (const store::Job& j : jobs) {
      // Only cancelled jobs that are not allowed to fail count. If their reasons are "superseded"
      // and "stale", the pipeline is shown as obsolete; one more with an empty reason makes it
      // "manual" again.
      if (j.Status != store::JobStatus::kCanceled || j.AllowFailure) continue;
      seen = true;
      const std::string_view reason = j.CancelReason();
      if (reason != "superseded" && reason != "stale") {
        superseded = false;
        break;
      }
    }
    if (seen && superseded) {
      o["cancel_reason"] = "superseded";
      // Only the display changes; "status" stays "canceled" for clients that compare it.
      o["display_status"] = "obsolete";
    }
  }
  return o;
}

std::string pageURL(Server& srv, std::string_view path, const store::Repo& repo) {
  std::string tail(path);
  if (!tail.starts_with('/')) tail.insert(tail.begin(), '/');
  return std::string(base::TrimRightView(srv.Cfg.BaseURL, "/")) + "/" + repo.OwnerPath + "/" +
         repo.Name + tail;
}

json pipeJSON(Server& srv, const store::Repo& repo, const store::Pipeline& p) {
  json o;
  o["id"] = p.ID;
  o["sha"] = p.CommitSHA;
  o["ref"] = p.Ref;
  // The status comes from pipeStatusFor, not straight from the row. pipeJSONJobs compares this
  // string with "waiting_for_job" and "canceled", so the spellings must stay in step.
  o["status"] = pipeStatusFor(srv, p);
  o["source"] = p.Source;
  o["actor"] = p.Actor;
  o["created_at"] = rfcTime(p.CreatedAt);
  o["started_at"] = rfcTime(p.StartedAt);
  o["finished_at"] = rfcTime(p.FinishedAt);
  o["web_url"] = pipelineURL(srv, repo, p.ID);
  return o;
}

// Looks up the job's run in the store on each call, so a list of 20 jobs makes 20 such lookups.
json jobJSON(Server& srv, const base::Context& ctx, const store::Job& j) {
  json o;
  o["id"] = j.ID;
  o["name"] = j.Name;
  o["stage"] = j.Stage;
  o["status"] = std::string(store::JobStatusText(j.Status));
  // An obsolete job differs here only; "status" above keeps the stored value.
  o["display_status"] = j.Obsolete() ? "obsolete" : std::string(store::JobStatusText(j.Status));
  o["when"] = j.When;
  o["allow_failure"] = j.AllowFailure;
  o["do_not_interrupt"] = j.DoNotInterrupt;
  o["started_at"] = rfcTime(j.StartedAt);
  o["finished_at"] = rfcTime(j.FinishedAt);
  const std::string_view cancel = j.CancelReason();
  // A default-made json is null, so a job without a cancel reason gives null and not an empty
  // string. The failure reason below follows the same rule.
  o["cancel_reason"] = cancel.empty() ? json() : json(std::string(cancel));
  const store::JobReason failure = j.FailureReason();
  o["failure_reason"] = failure == store::JobReason::kNone
                            ? json()
                            : json(std::string(store::JobReasonText(failure)));
  const store::JobRun run = store::JobRunOf(*srv.Store, ctx, j.ID);
  // The runner's name, not its id, tells whether there is a runner to show, because ids below 1
  // are valid and mean the built-in kind.
  if (run.RunnerName.empty()) {
    o["runner"] = nullptr;
  } else {
    o["runner"] = json{{"id", run.RunnerID},
                       {"name", run.RunnerName},
                       {"kind", run.RunnerID < 1 ? "builtin" : "remote"}};
  }
  return o;
}

void apiPipelines(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  if (r.Method() == "GET") {
    auto filter = pipelineFilter(srv, r, g.Repo);
    if (!filter) return writeAPIErr(srv, w, r, filter.error());
    auto found = store::FindPipelines(*srv.Store, r.Context(), g.Repo.ID, *filter);
    if (!found) return writeAPIErr(srv, w, r, inputError(found.error()));
    std::vector<json> all;
    all.reserve(found->size());
    // Each match becomes JSON before the page is cut, so cancelled and waiting pipelines outside
    // the page cost their extra reads too. In return all.size() is the total for writePage.
    for (const store::Pipeline& p : *found)
      all.push_back(pipeJSONJobs(srv, r.Context(), g.Repo, p));
    const Page page = pageQuery(r);
    json items = json::array();
    for (const json& o : pageOf(all, page)) items.push_back(o);
    return writePage(w, items, all.size(), page);
  }
  auto body = readBody(r);
  if (!body) return writeAPIErr(srv, w, r, body.error());
  auto ref = bodyString(*body, "ref");
  if (!ref) return writeAPIErr(srv, w, r, ref.error());
  // A body without "ref" hands on an empty string; what that means is left to opRunPipeline.
  auto id = opRunPipeline(srv, r.Context(), apiUser(r), g.Repo, ref->value_or(""), "api");
  if (!id) return writeAPIErr(srv, w, r, id.error());
  // The pipeline has been started by now. If it can't be read back, the short object below still
  // answers 201 with its id, since an error could lead the client to start a second one.
  if (auto p = store::PipelineByID(*srv.Store, r.Context(), g.Repo.ID, *id))
    return writeJSON(w, 201, pipeJSON(srv, g.Repo, *p));
  json o;
  o["id"] = *id;
  o["web_url"] = pipelineURL(srv, g.Repo, *id);
  writeJSON(w, 201, o);
}

void apiPipeline(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  auto id = pipelineParam(srv, w, r);
  if (!id) return;
  // Looked up by repository and id together, so a pipeline of another repository answers 404.
  auto p = store::PipelineByID(*srv.Store, r.Context(), g.Repo.ID, *id);
  if (!p) return writeAPIErr(srv, w, r, notFound(p.error()));
  writeJSON(w, 200, pipeJSONJobs(srv, r.Context(), g.Repo, *p));
}

void apiJobs(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  auto id = pipelineParam(srv, w, r);
  if (!id) return;
  // JobsByPipeline takes no repository, so this lookup is what ties the pipeline id of the path to
  // the repository the caller was checked for.
  auto p = store::PipelineByID(*srv.Store, r.Context(), g.Repo.ID, *id);
  if (!p) return writeAPIErr(srv, w, r, notFound(p.error()));
  auto jobs = store::JobsByPipeline(*srv.Store, r.Context(), p->ID);
  // A failed read is reported here, not shown as a pipeline without jobs.
  if (!jobs) return writeAPIErr(srv, w, r, inputError(jobs.error()));
  json out = json::array();
  for (const store::Job& j : *jobs) out.push_back(jobJSON(srv, r.Context(), j));
  writeJSON(w, 200, out);
}

void apiJob(Server& srv, http::ResponseWriter& w, http::Request& r) {
  FoundJob f = apiFindJobFull(srv, w, r, access::kReadonly);
  if (!f.OK) return;
  writeJSON(w, 200, jobJSON(srv, r.Context(), f.Job));
}

void apiJobLog(Server& srv, http::ResponseWriter& w, http::Request& r) {
  FoundJob f = apiFindJobFull(srv, w, r, access::kReadonly);
  if (!f.OK) return;
  // Offset 0 asks for the log from its start.
  auto log = store::JobLogFrom(*srv.Store, r.Context(), f.Job.ID, 0);
  if (!log) return writeAPIErr(srv, w, r, inputError(log.error()));
  // Masked again on the way out: a secret added after the job ran stays hidden too.
  const std::string text = ci::Mask(log->Text, maskValues(srv, r.Context(), f.Repo));
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(text);
}

void apiArtifacts(Server& srv, http::ResponseWriter& w, http::Request& r) {
  FoundJob f = apiFindJobFull(srv, w, r, access::kReadonly);
  if (!f.OK) return;
  auto list = store::ListArtifacts(*srv.Store, r.Context(), f.Job.ID);
  if (!list) return writeAPIErr(srv, w, r, inputError(list.error()));
  json out = json::array();
  for (const store::Artifact& a : *list) {
    // Only path and size go out; the place in storage stays inside the server.
    json o;
    o["path"] = a.Path;
    o["size"] = a.Size;
    out.push_back(std::move(o));
  }
  writeJSON(w, 200, out);
}

// The path of the request only selects a record by exact match; the file is then opened by that
// record's StoragePath. The path itself is not used to reach the disk.
void apiArtifact(Server& srv, http::ResponseWriter& w, http::Request& r) {
  FoundJob f = apiFindJobFull(srv, w, r, access::kReadonly);
  if (!f.OK) return;
  const std::string path = r.PathValue("path");
  // Refuses two dots anywhere in the path, so a file named "a..b.txt" can't be fetched either.
  if (path.find("..") != std::string::npos) {
    return writeAPIErr(srv, w, r, opError(400, Error::Localised("err.sugFile")));
  }
  auto list = store::ListArtifacts(*srv.Store, r.Context(), f.Job.ID);
  if (!list) return writeAPIErr(srv, w, r, inputError(list.error()));
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const store::Artifact& a) { return a.Path == path; });
  if (it == list->end()) return writeAPIErr(srv, w, r, notFound());
  auto file =
      openStoredFile(srv, artifactsFolder(srv), it->StoragePath, {"artifact", base::Arg(it->ID)});
  // The record exists but its file can't be opened; this and the next failure answer with
  // http::NotFound instead of an API error object.
  if (!file) return http::NotFound(w, r);
  base::Time modified{};
  auto content = http::FileContentOf(std::move(*file), &modified);
  if (!content) return http::NotFound(w, r);
  // A job's output is handed over as a file, never shown as a page of the site.
  const std::string name = path.substr(path.rfind('/') + 1);
  // The name is the last segment: "out/report.txt" gives "report.txt". Without a slash rfind
  // returns npos, and npos + 1 is 0, so the whole path is taken. Quotes are removed because one
  // would end the quoted filename early.
  w.Header().Set("Content-Disposition",
                 "attachment; filename=\"" + base::ReplaceAll(name, "\"", "") + "\"");
  // Holds the browser to the type artifactType chose; otherwise it might guess HTML from the
  // bytes.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  http::ServeContent(w, r, artifactType(name), **content, modified);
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
  // A missing or blank mode retries as "failed". Any other text goes to opRetryPipeline as it is.
  if (mode.empty()) mode = "failed";
  auto made = opRetryPipeline(srv, r.Context(), apiUser(r), g.Repo, *id, mode);
  if (!made) return writeAPIErr(srv, w, r, made.error());
  // Reads the pipeline whose id the operation returned, which need not be the one in the path.
  auto p = store::PipelineByID(*srv.Store, r.Context(), g.Repo.ID, *made);
  if (!p) return writeAPIErr(srv, w, r, notFound(p.error()));
  // Mode "all" answers 201, as for something created; other modes answer 200.
  writeJSON(w, mode == "all" ? 201 : 200, pipeJSON(srv, g.Repo, *p));
}

void apiCancelPipeline(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kDeveloper);
  if (!g.OK) return;
  auto id = pipelineParam(srv, w, r);
  if (!id) return;
  // A request with an unwanted body is refused before anything is cancelled.
  if (auto none = noBody(r); !none) return writeAPIErr(srv, w, r, none.error());
  const bool force = forceParam(r);
  if (auto done = opCancelPipeline(srv, r.Context(), apiUser(r), g.Repo, *id, force); !done)
    return writeAPIErr(srv, w, r, done.error());
  // The cancellation is already done here, so a failed read must not turn it into an error. The
  // fallback below answers 200 with the id, a fixed "canceled" and the address.
  if (auto p = store::PipelineByID(*srv.Store, r.Context(), g.Repo.ID, *id))
    return writeJSON(w, 200, pipeJSON(srv, g.Repo, *p));
  json o;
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
// The word must stay exactly "cancel": apiJobAction compares it to decide whether force is read.
void apiCancelJob(Server& srv, http::ResponseWriter& w, http::Request& r) {
  apiJobAction(srv, w, r, "cancel");
}

}  // namespace wendrix::server
