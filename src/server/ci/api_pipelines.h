// The JSON API's pipeline and job actions: start a pipeline, retry or cancel one, and play,
// retry or cancel a job. Each calls the shared operation of ci_ops.h and answers with the
// pipeline or job object. Uses the API gateway (api.h) and the CI operations.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "http/fwd.h"
#include "store/jobs.h"
#include "store/pipelines.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// The configured base URL without its trailing "/", then "/", the repository's full path and
// the path (given a leading "/" when it lacks one); a plain path without a base URL.
std::string pageURL(Server& srv, std::string_view path, const store::Repo& repo);

// The pipeline object (10 keys, in their fixed order) and the job object (13 keys).
nlohmann::ordered_json pipeJSON(Server& srv, const store::Repo& repo, const store::Pipeline& p);
nlohmann::ordered_json jobJSON(Server& srv, const base::Context& ctx, const store::Job& j);

// POST "/api/v1/projects/{owner}/{repo}/pipelines": starts a pipeline for the body's "ref".
void apiPipelines(Server& srv, http::ResponseWriter& w, http::Request& r);
// POST ".../pipelines/{id}/retry" (body "mode") and ".../pipelines/{id}/cancel" (query force).
void apiRetryPipeline(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiCancelPipeline(Server& srv, http::ResponseWriter& w, http::Request& r);
// POST ".../pipelines/{id}/jobs/{job}/play", ".../retry" and ".../cancel" (query force).
void apiPlayJob(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiRetryJob(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiCancelJob(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
