// Merge-request pipelines (mr_pipelines.cpp): a push to the source branch of open merge
// requests starts one pipeline per merge request on the pushed commit; a push to their target
// branch starts them again on each source head against the new target; a newly opened merge
// request gets its first one. Every such pipeline has the source "merge_request_event" and
// carries the merge request and the target head it was planned against. fillMRPipeline puts the
// merge request's newest pipeline on its page as a pipeline row. Uses ci_plan, pipeline_rows
// and the store's merge-request family.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "ci/ci.h"

namespace wendrix::http {
class Request;
}  // namespace wendrix::http

namespace wendrix::store {
struct MergeRequest;
struct Repo;
}  // namespace wendrix::store

namespace wendrix::server {

class Server;
struct View;

// One pipeline for every open merge request from the pushed branch, in number order, on the
// pushed commit. A store failure starts nothing and is not reported.
void startMergeRequestPipelines(Server& srv, const base::Context& ctx, const store::Repo& repo,
                                std::string_view sha, std::string_view branch,
                                std::string_view actor, std::string_view previous);
// One pipeline for every open merge request into the pushed branch, in number order, on the
// head of its source branch; a merge request whose source branch is gone is skipped.
void rerunMergeRequestsOnTarget(Server& srv, const base::Context& ctx, const store::Repo& repo,
                                std::string_view branch, std::string_view actor);
// Plans and stores the merge request's pipeline on the commit of its source branch, against
// the current head of its target branch (empty when that branch does not exist).
void startOneMergePipeline(Server& srv, const base::Context& ctx, const store::Repo& repo,
                           const store::MergeRequest& mr, std::string_view sha,
                           std::string_view actor, std::string_view previous);

// The merge request's facts for planning, without the project address and the target head,
// which only a stored pipeline carries.
ci::MRInfo mrFacts(const store::Repo& repo, const store::MergeRequest& mr);

// The head of a branch of the bare repository, "" when it does not resolve or the directory is
// empty (no storage path).
std::string branchHead(Server& srv, const base::Context& ctx, const std::string& dir,
                       std::string_view branch);

// Sets "MRPipe" of the page model to the row of the merge request's newest pipeline; leaves it
// unset when there is none or it cannot be read.
void fillMRPipeline(Server& srv, http::Request& r, View& v, const store::Repo& repo,
                    const store::MergeRequest& mr);

}  // namespace wendrix::server
