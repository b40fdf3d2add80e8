// The merge-request board of a repository (mr_board.cpp): the page
// GET /{owner}/{repo}/-/merge-requests, which first marks merged what the targets already
// hold, and flowMRs, which turns the repository's merge requests into a FlowBoard with their
// search texts, rows, comment counts and merge-pipeline badges. Uses flow_board, mr_merged,
// the pipeline rows and the store's merge-request, note and pipeline families.
#pragma once

#include <string_view>
#include <vector>

#include "access/roles.h"
#include "http/fwd.h"
#include "server/mr/flow_board.h"
#include "store/merge_requests.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

void mergeRequests(Server& srv, http::ResponseWriter& w, http::Request& r);

// The board of the merge requests for the viewer's role, by the request's "q", "sort", "dir"
// and "state". A New button for developers and maintainers.
FlowBoard flowMRs(Server& srv, http::Request& r, const access::Role& role,
                  const std::vector<store::MergeRequest>& mrs, const store::Repo& repo);

// The badge of the merge request's newest pipeline: its display status, that status's label
// and its page; no badge when it has none or it cannot be read.
void attachFlowPipe(Server& srv, http::Request& r, FlowRow& row, const store::Repo& repo,
                    const store::MergeRequest& mr);

}  // namespace wendrix::server
