// The built-in runner's administration (admin_runner.cpp): its status for the panel, the panel
// (runnercfg's Handler) built afresh for every request under "/admin/runner" with the site's
// sign-in, form token and page frame (the page "adminrunner", which also lists the global
// runners), and the panel's JSON rows under "/api/v1/admin/runner". Uses runnercfg, the CI
// area's runner and settings file, update (the version) and the runner lists (runners.h).
#pragma once

#include "http/fwd.h"
#include "runnercfg/panel.h"

namespace wendrix::server {

class Server;

// Kind "builtin", the runner's name ("Wendrix runner" when empty), the installed version, the
// base URL, online when docker answers, contact now.
runnercfg::RunnerStatus builtinStatus(Server& srv);
// The panel of the built-in runner for one request.
runnercfg::Handler runnerAdmin(Server& srv);

// "GET /admin/runner" and its six forms.
void adminRunnerPanel(Server& srv, http::ResponseWriter& w, http::Request& r);
// The rows under "/api/v1/admin/runner".
void apiAdminRunnerStatus(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiAdminRunnerSettings(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiAdminRunnerJobs(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiAdminRunnerPause(Server& srv, http::ResponseWriter& w, http::Request& r);
void apiAdminRunnerResume(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
