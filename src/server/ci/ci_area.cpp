#include "server/ci/ci_area.h"

#include <chrono>
#include <vector>

#include "runner/remote.h"
#include "runner/runner.h"
#include "server/core/server.h"

namespace wendrix::server {

CIArea& ciArea(Server& srv) { return srv.area<CIArea>(); }

void wakeRunner(Server& srv) {
  if (auto r = ciRunner(srv)) r->Wake();
}

void stopRepoJobs(Server& srv, std::int64_t repo_id, const std::vector<store::HeldJob>& held) {
  auto r = ciRunner(srv);
  if (!r) return;
  if (r->Separate) r->Separate->Withdraw(held);
  // Removing a container takes the engine about a second; a job that takes longer to stop is
  // left to end on its own, writing nothing.
  (void)r->WaitEnded(r->Withdraw(repo_id), std::chrono::seconds(30));
  r->Wake();
}

}  // namespace wendrix::server
