// The pipeline list and detail pages.
#include "server/ci/pipeline_page.h"

#include <algorithm>

#include "access/roles.h"
#include "base/format.h"
#include "base/strings.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "server/ci/ci_ops.h"
#include "server/ci/queue_ranks.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/render.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/repo/repo_guard.h"

namespace wendrix::server {

namespace {

using store::JobStatus;

// Answers the pipeline list and the single-pipeline page, each as HTML or, when the Accept header
// asks for it, as JSON built from the same model. A request first passes guard, then repoView
// supplies the base model, then fillPipelines or detailOf collects the data, and only the last
// step differs between the two formats. The cancel button, job links and job lookup build on the
// same stored job lists. Reads of job and pipeline lists that fail count as empty lists on these
// pages, while a pipeline that cannot be found gives 404.
std::string pipelinesURL(const store::Repo& repo) {
  return "/" + repo.OwnerPath + "/" + repo.Name + "/-/pipelines";
}

// Compares stored statuses only, so a tolerated failure counts as kFailed here; an empty job list
// gives false.
bool anyJob(const std::vector<store::Job>& jobs, std::initializer_list<JobStatus> statuses) {
  return std::any_of(jobs.begin(), jobs.end(), [&](const store::Job& j) {
    return std::find(statuses.begin(), statuses.end(), j.Status) != statuses.end();
  });
}

// Without a button the template gets an empty value instead of a map, so it can test the field
// itself.
tmpl::Value cancelValue(const std::optional<CancelView>& c) {
  if (!c) return tmpl::Value();
  return tmpl::Value(
      tmpl::Map{{"Label", c->Label}, {"Ask", c->Ask}, {"OK", c->OK}, {"Force", c->Force}});
}

// Status here is the stored one; the page shows the display status from the separate PipeStatus
// field.
tmpl::Value pipelineValue(const store::Pipeline& p) {
  return tmpl::Value(tmpl::Map{
      {"ID", p.ID},
      {"CommitSHA", p.CommitSHA},
      {"Ref", p.Ref},
      {"Status", std::string(store::StoredStatus(p))},
      {"Source", p.Source},
      {"Actor", p.Actor},
      {"CommitTitle", p.CommitTitle},
      {"CreatedAt", p.CreatedAt},
      {"StartedAt", p.StartedAt},
      {"FinishedAt", p.FinishedAt},
  });
}

// The stage dots of the pipeline as the head-commit row of a model that holds nothing else
// (template "stage-dots").
std::string stageDotsHTML(Server& s, const View& page, const PipeDetail& d) {
  View v;
  v.Lang = page.Lang;
  // The repository is borrowed from the page's model, so that model must come from repoView before
  // this runs; without the field an empty value stands in.
  v.Set("Repo", page.Fields().count("Repo") ? page.Fields().at("Repo") : tmpl::Value());
  v.Set("Head", tmpl::Value(tmpl::Map{{"PipeID", d.Pipe.ID},
                                      {"PipeStages", stageViewsValue(d.PipeStages)}}));
  return partial(s, "stage-dots", v);
}

// Builds the model in dependency order: the jobs come first because status, cancel button, links,
// stages and error text are all derived from them, and PipeLabel needs PipeStatus already set.
PipeDetail detailOf(Server& s, http::Request& r, const Guarded& g, const store::Pipeline& p) {
  PipeDetail d;
  const Translate t = requestTranslate(r);
  d.Pipe = p;
  d.Jobs =
      store::JobStatesByPipeline(*s.Store, r.Context(), p.ID).value_or(std::vector<store::Job>{});
  const QueueRanks ranks = queueRanks(s, r.Context());
  d.PipeStatus = displayStatus(pipeStatusFor(s, p), d.Jobs);
  // Asked separately from the status: pipeStatusFor stops at the update gate before it looks for a
  // blocker, so a pipeline shown as "waiting_for_update" can still name the job that holds it
  // back.
  if (auto holder = protectedBlocker(s, r.Context(), p))
    d.PipeWait = t("pipe.waitingFor", {base::Quote(holder->Name), base::Arg(holder->PipelineID)});
  // The page itself opens for read-only roles, so the button depends on the role as well as on the
  // jobs.
  if (g.role.CanWriteCode())
    d.PipeCancel = cancelView(t, t("pipe.cancelPipeline", {}), t("pipe.cancelPipeAsk", {}), d.Jobs);
  d.PipeLabel = t("pipe." + d.PipeStatus, {});
  d.PipeSource = pipelineSourceText(s, r, g.repo, p);
  d.PipeJobs = linksFor(d.Jobs, &ranks, t);
  d.PipeStages = stageViews(d.Jobs, &ranks, t);
  // Tolerated failures count too, so PipeFailed can be true while PipeStatus is "warning".
  d.PipeFailed = anyJob(d.Jobs, {JobStatus::kFailed});
  d.PipeError = configFailureText(s, r.Context(), langOf(r), d.Jobs);
  // A pipeline that waits only for manual jobs is not live here, though its list row is.
  d.Live = p.Status == store::PipelineStatus::kQueued ||
           p.Status == store::PipelineStatus::kRunning ||
           anyJob(d.Jobs, {JobStatus::kQueued, JobStatus::kRunning});
  d.LiveURL = pipelinesURL(g.repo) + "/" + std::to_string(p.ID);
  return d;
}

}  // namespace

bool wantsJSON(const http::Request& r) {
  return base::Contains(r.Header().Get("Accept"), "application/json");
}

std::optional<CancelView> cancelView(const Translate& t, std::string_view label,
                                     std::string_view ask, const std::vector<store::Job>& jobs) {
  // One unfinished job is enough: a success beside a manual job still gives a button, a success
  // beside a failed job gives none.
  if (!anyJob(jobs, {JobStatus::kManual, JobStatus::kQueued, JobStatus::kCreated,
                     JobStatus::kPending, JobStatus::kRunning}))
    return std::nullopt;
  // The label doubles as the text of the confirm button until the do-not-interrupt warning
  // replaces it.
  CancelView c{std::string(label), std::string(ask), std::string(label), false};
  std::vector<store::Job> protectedRunning;
  // Only jobs already running count as protected; a do-not-interrupt job that is still queued
  // leaves the plain question and Force false.
  for (const store::Job& j : jobs)
    if (j.Status == JobStatus::kRunning && j.DoNotInterrupt) protectedRunning.push_back(j);
  if (!protectedRunning.empty()) {
    c.Ask = t("pipe.cancelDNI", {jobNames(protectedRunning)});
    c.OK = t("pipe.cancelDNIOk", {});
    c.Force = true;
  }
  return c;
}

std::vector<JobLink> linksFor(const std::vector<store::Job>& jobs, const QueueRanks* ranks,
                              const Translate& t) {
  std::vector<JobLink> links;
  links.reserve(jobs.size());
  for (const store::Job& j : jobs) {
    JobLink l;
    l.ID = j.ID;
    l.Name = j.Name;
    l.Stage = j.Stage;
    l.Status = jobDisplayStatus(j);
    l.Label = t("pipe." + l.Status, {});
    l.Queue = queueText(ranks, j.ID, t);
    // stageViews builds similar links but leaves DNI false, so code that needs the flag must take
    // its links from here.
    l.DNI = j.DoNotInterrupt;
    links.push_back(std::move(l));
  }
  return links;
}

bool pipeMatches(std::string_view query, const PipeRow& row) {
  // Both sides are lower-cased, so " FIX " finds a title "Bugfix". Normalizing again here lets
  // callers pass raw or prepared text.
  const std::string q = base::ToLower(base::Trim(query));
  auto has = [&](std::string_view candidate) {
    return base::Contains(base::ToLower(candidate), q);
  };
  for (std::string_view c :
       {std::string_view(row.Label), std::string_view(row.Title), std::string_view(row.SHA),
        std::string_view(row.Short), std::string_view(row.Ref), std::string_view(row.Actor),
        std::string_view(row.SourceLabel), std::string_view(row.Status)})
    if (has(c)) return true;
  // The id is matched as text, so "12" finds pipeline 312 as well as 12.
  if (has(std::to_string(row.ID))) return true;
  for (const StageView& s : row.Stages) {
    if (has(s.Name)) return true;
    for (const JobLink& j : s.Jobs)
      if (has(j.Name)) return true;
  }
  return false;
}

PipeList fillPipelines(Server& s, http::Request& r, const store::Repo& repo) {
  PipeList list;
  const auto stored =
      store::ListPipelines(*s.Store, r.Context(), repo.ID).value_or(std::vector<store::Pipeline>{});
  list.Query = r.Query().Get("q");
  const std::string trimmed = base::Trim(list.Query);
  const std::string filter = base::ToLower(trimmed);
  // Ranks and actors are shared by all rows of the request, so the queue is read once and a
  // repeated actor name costs one user lookup.
  const QueueRanks ranks = queueRanks(s, r.Context());
  ActorCache actors;
  const i18n::Lang lang = langOf(r);
  for (const store::Pipeline& p : stored) {
    PipeRow row = pipeRow(s, r, lang, actors, &ranks, repo, p);
    // The row has to be built before it can be filtered, since the search also covers translated
    // labels, stages and job names.
    if (!filter.empty() && !pipeMatches(filter, row)) continue;
    // Set after the filter, so a running pipeline that the search hides does not make the list
    // live.
    if (row.Live) list.Live = true;
    list.Rows.push_back(std::move(row));
  }
  list.LiveURL = pipelinesURL(repo);
  // The refresh address carries the trimmed query in its original case, so a refresh applies the
  // same filter as the page.
  if (!trimmed.empty()) list.LiveURL += "?q=" + http::QueryEscape(trimmed);
  return list;
}

std::optional<FoundJob> jobFromRequest(Server& s, http::ResponseWriter& w, http::Request& r,
                                       const store::Repo& repo) {
  const auto pid = pathID(r.PathValue("id"));
  const auto jid = pathID(r.PathValue("job"));
  if (pid && jid) {
    // The lookup takes the repository's id along with the pipeline's, and the job must then be
    // among that pipeline's jobs, so the parts of the URL have to belong together.
    if (auto p = store::PipelineByID(*s.Store, r.Context(), repo.ID, *pid)) {
      if (auto jobs = store::JobStatesByPipeline(*s.Store, r.Context(), p->ID)) {
        // The braces initialize from left to right: j, a reference into *jobs, is copied before
        // the vector is moved out. Reordering the fields of FoundJob would break that.
        for (const store::Job& j : *jobs)
          if (j.ID == *jid) return FoundJob{*p, j, std::move(*jobs)};
      }
    }
  }
  http::NotFound(w, r);
  return std::nullopt;
}

std::string partial(Server& s, std::string_view name, const View& v) {
  // Has to run before s.tmpl is used below.
  s.mustTemplates();
  std::string out;
  if (auto done = s.tmpl->Execute(out, name, v.ToValue(), v.Lang); !done && s.Log)
    s.Log->Error("sjabloon", {{"name", std::string(name)}, base::ErrAttr(done.error())});
  return out;
}

void pipelines(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  // The "show" box is a number field: "1e1" is pipeline 10. Anything else shows the list.
  if (auto id = http::FormInt(r.Query().Get("show")); id && *id > 0)
    return http::Redirect(w, r, pipelinesURL(g.repo) + "/" + std::to_string(*id), 303);
  View v = repoView(s, w, r, g.repo, g.role, "title.pipelines");
  v.Page = "pipelines";
  v.Set("Wide", true);
  PipeList list = fillPipelines(s, r, g.repo);
  if (wantsJSON(r)) {
    // Each row's table row, rendered as the page renders it.
    std::vector<std::string> html;
    html.reserve(list.Rows.size());
    for (const PipeRow& row : list.Rows) {
      // Each row is rendered from a copy of the page model with a list of one, so the template
      // sees the same surrounding fields as on the full page. html[i] belongs to list.Rows[i].
      View one = v;
      one.Set("PipeRows", tmpl::Value(tmpl::List{pipeRowValue(row)}));
      html.push_back(partial(s, "pipe-rows", one));
    }
    return writePipeList(w, list, html);
  }
  v.Set("Query", list.Query);
  v.Set("PipeRows", tmpl::ListOf(list.Rows, pipeRowValue));
  v.Set("Live", list.Live);
  v.Set("LiveURL", list.LiveURL);
  s.render(w, "pipelines", std::move(v));
}

void pipeline(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  // A malformed id and an unknown pipeline get the same 404.
  const auto id = pathID(r.PathValue("id"));
  if (!id) return http::NotFound(w, r);
  auto p = store::PipelineByID(*s.Store, r.Context(), g.repo.ID, *id);
  if (!p) return http::NotFound(w, r);
  View v = repoView(s, w, r, g.repo, g.role, "title.pipeline");
  v.Page = "pipelines";
  v.Set("Wide", true);
  const PipeDetail d = detailOf(s, r, g, *p);
  // Leaves before the page fields are set, because the JSON is written from d; v is needed only
  // for the stage dots, which take the repository and language from it.
  if (wantsJSON(r)) return writePipeDetail(w, d, stageDotsHTML(s, v, d));
  v.Set("Pipe", pipelineValue(d.Pipe));
  v.Set("PipeStatus", d.PipeStatus);
  v.Set("PipeLabel", d.PipeLabel);
  v.Set("PipeSource", d.PipeSource);
  v.Set("PipeJobs", tmpl::ListOf(d.PipeJobs, jobLinkValue));
  v.Set("PipeStages", stageViewsValue(d.PipeStages));
  v.Set("PipeFailed", d.PipeFailed);
  v.Set("PipeError", d.PipeError);
  v.Set("PipeWait", d.PipeWait);
  v.Set("PipeCancel", cancelValue(d.PipeCancel));
  v.Set("Live", d.Live);
  v.Set("LiveURL", d.LiveURL);
  s.render(w, "pipeline", std::move(v));
}

}  // namespace wendrix::server
