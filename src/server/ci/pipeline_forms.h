// The small forms of the pipeline pages, the job page, the repository overview and the
// merge-request page: start a pipeline, retry or cancel one, cancel a job and start a manual
// job. Each handler checks the role (developer) and the form token, calls the shared operation
// of ci_ops.h and answers with a 303 carrying a one-shot notice or error. Uses the repository
// guard and the CI operations.
#pragma once

#include <string>
#include <string_view>

#include "http/fwd.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// POST /{owner}/{repo}/-/pipelines ("ref").
void runPipeline(Server& s, http::ResponseWriter& w, http::Request& r);
// POST /{owner}/{repo}/-/pipelines/{id}/retry ("mode", "back").
void retryPipeline(Server& s, http::ResponseWriter& w, http::Request& r);
// POST /{owner}/{repo}/-/pipelines/{id}/cancel ("force").
void cancelPipelineWeb(Server& s, http::ResponseWriter& w, http::Request& r);
// POST /{owner}/{repo}/-/pipelines/{id}/jobs/{job}/cancel ("force") and .../play.
void cancelJobWeb(Server& s, http::ResponseWriter& w, http::Request& r);
void playJob(Server& s, http::ResponseWriter& w, http::Request& r);

// The back link when it is the repository's own path or a path below it without "..", a
// backslash, a line feed or "?"; otherwise "".
std::string safeRepoBack(std::string_view back, const store::Repo& repo);

}  // namespace wendrix::server
