// The shared operations on merge requests that the website and the API call: opening one
// (opCreateMR). Each takes the acting user and the repository, checks the caller's role itself
// and fails with an operation error. Uses store, access, the contribution records and the
// merge-request pipelines.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/merge_requests.h"
#include "store/repos.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// Opens a merge request from the source branch into the target (the default branch when the
// target is not safe): a role below developer is 403 "err.forbidden"; an empty or unsafe
// source, or one equal to the target, is 400 "err.branches"; the store refuses an empty title
// ("err.mrTitle") and cuts a long one. The branches need not exist; when the source branch
// does, the merge request's first pipeline is started on its head. Records the author's
// "merge_request" contribution.
Result<store::MergeRequest> opCreateMR(Server& s, const base::Context& ctx, const store::User& user,
                                       const store::Repo& repo, std::string_view title,
                                       std::string_view description, std::string_view source,
                                       std::string_view target, bool draft);

}  // namespace wendrix::server
