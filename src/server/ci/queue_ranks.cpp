// Queue positions of queued jobs across the installation.
#include "server/ci/queue_ranks.h"

#include <algorithm>
#include <set>
#include <string>

#include "runner/gate_input.h"
#include "server/core/server.h"
#include "store/pipeline_status.h"

namespace wendrix::server {

namespace {

// A resource group is per repository.
std::string heldKey(const store::Job& j) {
  return std::to_string(j.RepoID) + "\t" + j.ResourceGroup;
}

}  // namespace

QueueRanks rankQueue(const std::vector<std::vector<store::Job>>& snapshots) {
  std::set<std::string> held;
  for (const auto& jobs : snapshots)
    for (const auto& j : jobs)
      if (j.Status == store::JobStatus::kRunning && !j.ResourceGroup.empty())
        held.insert(heldKey(j));
  QueueRanks ranks;
  int counter = 0;
  for (const auto& jobs : snapshots) {
    const runner::GateInput in = runner::GateInputOf(jobs);
    for (const auto& j : jobs) {
      if (j.Status != store::JobStatus::kQueued) continue;
      if (!j.ResourceGroup.empty() && held.contains(heldKey(j))) continue;
      // Jobs that share a name are all judged by the first definition of that name; one
      // always exists, since the definitions were made from these jobs.
      auto def = std::find_if(in.defs.begin(), in.defs.end(),
                              [&](const ci::Job& d) { return d.Name == j.Name; });
      if (ci::Gate(in.defs, in.statuses, *def) == ci::Decision::kReady) ranks[j.ID] = ++counter;
    }
  }
  return ranks;
}

QueueRanks queueRanks(Server& srv, const base::Context& ctx) {
  // One query for every active pipeline's jobs: the list pages ask for the ranks on every
  // refresh, and an installation may have hundreds of pipelines waiting.
  auto snapshots = store::ActivePipelineJobs(*srv.Store, ctx);
  if (!snapshots) return {};
  return rankQueue(*snapshots);
}

}  // namespace wendrix::server
