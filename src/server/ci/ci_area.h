// The CI area's own state (Server::area): the built-in runner, absent while CI is off. serve
// hands it the runner before serving; the area's families read it through ciRunner. Uses
// runner.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace wendrix::runner {
class Runner;
}
namespace wendrix::store {
struct HeldJob;
}

namespace wendrix::server {

class Server;

struct CIArea {
  std::shared_ptr<runner::Runner> Runner;
};

CIArea& ciArea(Server& srv);
// The runner, or null while CI is off.
inline std::shared_ptr<runner::Runner> ciRunner(Server& srv) { return ciArea(srv).Runner; }
// Starts the runner's next pass at once (a job became ready); nothing while CI is off.
void wakeRunner(Server& srv);
// A repository is being deleted, its unfinished jobs withdrawn in the store: its running local
// jobs stop (their containers go) and the loop takes up the places they free; the jobs
// separate runners held are told to stop at their next call. Waits for the local jobs' tasks
// to end, at most 30 seconds. Nothing while CI is off.
void stopRepoJobs(Server& srv, std::int64_t repo_id, const std::vector<store::HeldJob>& held);

}  // namespace wendrix::server
