// The protocol of separate runner programs (runner_protocol.cpp): registration with a one-time
// registration token, then calls that carry the runner token as a Bearer value: heartbeat, the
// long poll for a job, log text, the job's inputs as a gzip tar, its artifacts as a gzip tar
// unpacked while it streams in, and the result. Failures answer {"message"} with fixed English
// texts. The routes stand outside the API gateway and the storage gate. Uses store (runners),
// the CI area's runner and its hand-off (runner/remote.h).
#pragma once

#include <chrono>
#include <optional>

#include "http/fwd.h"
#include "store/ci/jobs.h"
#include "store/ci/runners.h"

namespace wendrix::server {

class Server;

// The runners area's own state (Server::area): the long poll's timing, which tests shorten.
struct RunnersArea {
  std::chrono::milliseconds PollWindow{25'000};  // How long a job request waits for a job.
  std::chrono::milliseconds PollStep{1'000};     // The pause between two claims.
};
RunnersArea& runnersArea(Server& srv);

// The runner of the request's token, its contact recorded; otherwise it has answered 401 (bad
// token) or 503 (CI off or no storage path) and gives nothing.
std::optional<store::Runner> runnerAuth(Server& srv, http::ResponseWriter& w, http::Request& r);
// The job {id} held by the runner (one whose repository was deleted while the runner held it
// as a canceled job of that id alone); otherwise it has answered 404 "job not found".
std::optional<store::Job> runnerJob(Server& srv, http::ResponseWriter& w, http::Request& r,
                                    const store::Runner& runner);

// "POST /api/v1/runners/register" and the routes under "/api/v1/runner".
void runnerRegister(Server& srv, http::ResponseWriter& w, http::Request& r);
void runnerHeartbeat(Server& srv, http::ResponseWriter& w, http::Request& r);
void runnerRequest(Server& srv, http::ResponseWriter& w, http::Request& r);
void runnerLog(Server& srv, http::ResponseWriter& w, http::Request& r);
void runnerInputs(Server& srv, http::ResponseWriter& w, http::Request& r);
void runnerArtifacts(Server& srv, http::ResponseWriter& w, http::Request& r);
void runnerFinish(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
