// The JSON API's pipelines, jobs and artifacts: list, read, start, retry and cancel pipelines,
// read jobs, their logs and artifacts, and play, retry or cancel a job. Each calls the shared
// operation of ci_ops.h and answers with the pipeline or job object. Uses the API gateway (api.h)
// and the CI operations.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// The configured base URL without its trailing "/", then "/", the repository's full path and
// the path (given a leading "/" when it lacks one); a plain path without a base URL.
std::string pageURL(Server& srv, std::string_view path, const store::Repo& repo);

// The pipeline object (10 keys) and the job object (13 keys), built as maps: their keys come
// out in ascending byte order like every object of the pipeline API.
nlohmann::json pipeJSON(Server& srv, const store::Repo& repo, const store::Pipeline& p);
nlohmann::json jobJSON(Server& srv, const base::Context& ctx, const store::Job& j);

// The pipeline object with "display_status" ("obsolete" for one cancelled only by newer
// pipelines), "cancel_reason" and "waiting_for" (13 keys).
nlohmann::json pipeJSONJobs(Server& srv, const base::Context& ctx, const store::Repo& repo,
                            const store::Pipeline& p);
// The list's filter from the query: "sha" (7 to 40 hexadecimal digits, 400 "err.badSHA"),
// "ref" (a full ref, else the branch or tag of that name), "mr" (a merge request number: its
// pipelines and those of its source branch; 400 "err.pipeFilter" beside "ref").
Result<store::PipelineFilter> pipelineFilter(Server& srv, http::Request& r,
                                             const store::Repo& repo);

// "/api/v1/projects/{owner}/{repo}/pipelines": GET lists the newest 50 pipelines through the
// filter, paged; POST starts a pipeline for the body's "ref".
void apiPipelines(Server& srv, http::ResponseWriter& w, http::Request& r);
// GET ".../pipelines/{id}", ".../jobs", ".../jobs/{job}", its "log" (plain text, masked with
// the secret values of today), its "artifacts" and ".../artifacts/{path...}" (a download).
void apiPipeline(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiJobs(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiJob(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiJobLog(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiArtifacts(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiArtifact(Server& srv, http::ResponseWriter& w, http::Request& r);
// POST ".../pipelines/{id}/retry" (body "mode") and ".../pipelines/{id}/cancel" (query force).
void apiRetryPipeline(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiCancelPipeline(Server& srv, http::ResponseWriter& w, http::Request& r);
// POST ".../pipelines/{id}/jobs/{job}/play", ".../retry" and ".../cancel" (query force).
void apiPlayJob(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiRetryJob(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiCancelJob(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
