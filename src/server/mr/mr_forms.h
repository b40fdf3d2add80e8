// The web forms of merge requests (mr_forms.cpp): opening one (the description's placeholders
// expanded, the merge options stored), commenting, closing. Each passes the repository guard
// and the form token, calls the shared operation and answers 303 to the merge request's page
// with its notice, or as uiOK decides. A {number} that is not a base-10 integer is a plain 404.
// Uses mr_ops, desctpl and the repository guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/fwd.h"
#include "server/repo/repo_guard.h"

namespace wendrix::server {

class Server;

// POST /{owner}/{repo}/-/merge-requests
void createMR(Server& srv, http::ResponseWriter& w, http::Request& r);
// POST /{owner}/{repo}/-/merge-requests/{number}/notes
void createNote(Server& srv, http::ResponseWriter& w, http::Request& r);
// POST /{owner}/{repo}/-/merge-requests/{number}/close
void closeMR(Server& srv, http::ResponseWriter& w, http::Request& r);

// What every form of one merge request checks first: the guard at the least role, the
// {number} of the path (a plain 404 unless it is a base-10 integer) and the form token. None
// when one of them has answered.
struct MRForm {
  Guarded g;
  std::int64_t number = 0;
  std::string back;  // The merge request's page, with the number as the path gave it.
};
std::optional<MRForm> mrForm(Server& srv, http::ResponseWriter& w, http::Request& r,
                             std::string_view need);

// A form field read as a base-10 integer; 0 when it is missing or not one.
std::int64_t formInt(http::Request& r, std::string_view key);

}  // namespace wendrix::server
