// The pipeline list ("/{owner}/{repo}/-/pipelines") and the page of one pipeline
// ("/-/pipelines/{id}"): their page models, the search filter, the cancel button that the job
// page shares, the lookup of a job from its URL, and the JSON documents both routes answer
// instead of HTML when the client asks for JSON, from which pipeline.js refreshes the pages
// (pipeline_json.cpp). Uses the pipeline rows, the queue ranks, the repository guard and the
// page rendering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "http/fwd.h"
#include "server/ci/pipeline_rows.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;
struct View;

// GET /{owner}/{repo}/-/pipelines ("q" filters, "show" jumps to a pipeline id).
void pipelines(Server& s, http::ResponseWriter& w, http::Request& r);
// GET /{owner}/{repo}/-/pipelines/{id}.
void pipeline(Server& s, http::ResponseWriter& w, http::Request& r);

// Whether the Accept header holds "application/json" anywhere.
bool wantsJSON(const http::Request& r);

// A cancel button: its text, the question asked before the form is sent, the confirm button's
// text, and whether the form sends force.
struct CancelView {
  std::string Label;
  std::string Ask;
  std::string OK;
  bool Force = false;
};
// None when no job is manual, queued, created, pending or running; the do-not-interrupt warning
// with force when one of them runs protected.
std::optional<CancelView> cancelView(const Translate& t, std::string_view label,
                                     std::string_view ask, const std::vector<store::Job>& jobs);

// One link per job in list order, with display status, label, queue text and the
// do-not-interrupt flag.
std::vector<JobLink> linksFor(const std::vector<store::Job>& jobs, const QueueRanks* ranks,
                              const Translate& t);

// Whether the filter (trimmed, lower-cased) occurs in one of the row's texts, lower-cased.
bool pipeMatches(std::string_view query, const PipeRow& row);

// The list page's own fields.
struct PipeList {
  std::string Query;  // The first "q" value as given.
  std::vector<PipeRow> Rows;
  bool Live = false;  // Some row still changes.
  std::string LiveURL;
};
// The repository's latest 50 pipelines as rows, those the filter keeps.
PipeList fillPipelines(Server& s, http::Request& r, const store::Repo& repo);

// The detail page's own fields.
struct PipeDetail {
  store::Pipeline Pipe;
  std::vector<store::Job> Jobs;  // Without their logs.
  std::string PipeStatus, PipeLabel;
  std::string PipeSource;
  std::vector<JobLink> PipeJobs;
  std::vector<StageView> PipeStages;
  bool PipeFailed = false;
  std::string PipeError;  // Why the pipeline file could not be used; empty for none.
  std::string PipeWait;   // The protected job that holds the pipeline back; empty for none.
  std::optional<CancelView> PipeCancel;
  bool Live = false;
  std::string LiveURL;
};

// The pipeline and the job of a job URL ({id}, {job}) in the repository; the jobs are read
// without their logs. None when either is missing or no decimal number: then it has answered
// 404 "404 page not found".
struct FoundJob {
  store::Pipeline Pipeline;
  store::Job Job;
  std::vector<store::Job> Jobs;  // The pipeline's, Job among them.
};
std::optional<FoundJob> jobFromRequest(Server& s, http::ResponseWriter& w, http::Request& r,
                                       const store::Repo& repo);

// The named template rendered for the model in its language; a failure is logged
// ("sjabloon") and leaves what was written before it.
std::string partial(Server& s, std::string_view name, const View& v);

// The JSON documents (pipeline_json.cpp). Keys at the top in alphabetical order, those of rows,
// stages and jobs in a fixed order; "<", ">" and "&" as \u escapes; a final line feed. The list
// takes each row's table row as rendered; the detail takes the stage dots as rendered and the
// time its clock runs to.
std::string pipeListJSON(const PipeList& list, const std::vector<std::string>& row_html);
std::string pipeDetailJSON(const PipeDetail& d, std::string_view html, base::Time now);
// 200 with the document, "application/json" and "no-store".
void writePipeList(http::ResponseWriter& w, const PipeList& list,
                   const std::vector<std::string>& row_html);
void writePipeDetail(http::ResponseWriter& w, const PipeDetail& d, std::string_view html);

}  // namespace wendrix::server
