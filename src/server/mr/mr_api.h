// The merge-request API (mr_api.cpp): the merge request object (mrJSON) that every answer about
// one merge request carries, the note object, and the handlers of the merge-request rows of the
// API's table: list with its filters, create, read, update, notes and line notes, reviews and
// their dismissal, suggestions, merge (never forced), close and reopen. Each calls the shared
// operation the pages call. Uses the API gateway, its repository guard and mr_ops, mr_merge,
// suggest.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "http/fwd.h"
#include "store/merge_requests.h"
#include "store/notes.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// The sixteen members of a merge request; "web_url" is its page.
nlohmann::json mrJSON(Server& srv, const store::Repo& repo, const store::MergeRequest& mr);
nlohmann::json noteJSON(const store::Note& n);

void apiMRs(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiMR(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiMRNotes(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiReview(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiDismissReview(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiSuggestions(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiMerge(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiCloseMR(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiReopenMR(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
