// The runner management API (runners_api.cpp): the runners of the installation, of the
// caller's account and of a group, each with registration tokens, reading, renaming, pausing,
// resuming, revoking and its recent jobs; the caller's runner preference, a group's
// built-in-first option and the caller's opt-in to a group. Uses the API gateway (api.h), the
// group guard (api_guard.h), store and the runner forms' shared steps (runners.h).
#pragma once

#include "http/fwd.h"

namespace wendrix::server {

class Server;

// The eight rows under "/api/v1/admin/runners", "/api/v1/user/runners" and
// "/api/v1/groups/{path}/runners" share these; the path says whose runners they are.
void apiRunners(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiRunnerRegToken(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiRunnerGet(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiRunnerPut(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiRunnerPause(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiRunnerResume(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiRunnerDelete(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiRunnerJobs(Server& srv, http::ResponseWriter& w, http::Request& r);
// "/api/v1/user/runner-settings", "/api/v1/groups/{path}/runner-settings" and
// "/api/v1/groups/{path}/runner-optin", GET and PUT.
void apiUserRunnerSettings(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiGroupRunnerSettings(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiGroupRunnerOptIn(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
