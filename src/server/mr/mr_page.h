// The page of one merge request (mr_page.cpp): GET /{owner}/{repo}/-/merge-requests/{number}
// with its banner, pipeline, reviews, merge line, tabs (overview with the timeline and comment
// form, commits, pipelines, changes with line comments and the suggestion picker), and its edit
// form POST on the same address. A merged request whose branches are gone takes its commits and
// changes from its merge commit. Uses compare, mr_timeline, mr_blocks, reviews, mr_pipelines,
// mr_merged and the store.
#pragma once

#include <string>

#include "base/context.h"
#include "http/fwd.h"
#include "store/merge_requests.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

void showMR(Server& srv, http::ResponseWriter& w, http::Request& r);
void updateMR(Server& srv, http::ResponseWriter& w, http::Request& r);

// The number of commits of from..to; 0 without a storage path, for an empty or equal pair and
// when git fails.
std::int64_t commitCount(Server& srv, const base::Context& ctx, const std::string& from,
                         const std::string& to, const store::Repo& repo);
// The newest commit of the target whose message holds "Merge branch '<source>'"; empty when
// there is none or it cannot be told.
std::string mergeCommitSHA(Server& srv, const base::Context& ctx, const store::Repo& repo,
                           const store::MergeRequest& mr);

}  // namespace wendrix::server
