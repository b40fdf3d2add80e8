// The creation forms of the "new" page (create.cpp): "POST /new/repo" (createRepo) and
// "POST /new/group" (createGroup). A request with the header "X-Wendrix: modal" (the page's
// script) is answered with the small JSON document {"error", "ok", "url"} wherever a plain form
// would be redirected (writeModal); otherwise success goes to the new page with a one-shot
// notice and failure back to "/new" with a one-shot error. Also the JSON text writer that this
// answer and the slug preview share. Uses the administration operations and the request
// pipeline.
#pragma once

#include <string>
#include <string_view>

#include "http/fwd.h"

namespace wendrix::server {

class Server;

void createRepo(Server& srv, http::ResponseWriter& w, http::Request& r);
void createGroup(Server& srv, http::ResponseWriter& w, http::Request& r);

// Whether the request asks for the modal answer: the header "X-Wendrix" is exactly "modal".
bool wantsModal(const http::Request& r);
// The modal answer: status, "application/json; charset=utf-8" and the object with a line feed.
void writeModal(http::ResponseWriter& w, int status, std::string_view error, bool ok,
                std::string_view url);
// Success: the modal answer (200, "ok" true, "url" the path), else 303 to the path with the
// notice (already translated).
void finishCreate(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view path,
                  std::string_view notice);
// Failure: the modal answer (400, "ok" false, the message), else 303 to "/new" with it as the
// one-shot error.
void failCreate(Server& srv, http::ResponseWriter& w, http::Request& r, std::string_view message);

}  // namespace wendrix::server
