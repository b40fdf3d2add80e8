// Queue positions of queued jobs across the installation.
#include "server/ci/queue_ranks.h"

#include <algorithm>
#include <set>
#include <string>

#include "runner/gate_input.h"
#include "server/core/server.h"
#include "store/ci/pipeline_status.h"

namespace wendrix::server {

namespace {

// A resource group is per repository.
std::string heldKey(std::int64_t repo_id, std::string_view group) {
  return std::to_string(repo_id) + "\t" + std::string(group);
}

// Counts the ready queued jobs of one pipeline after another, oldest first.
class Ranker {
 public:
  explicit Ranker(std::set<std::string> held) : held_(std::move(held)) {}

  void add(const std::vector<store::Job>& jobs) {
    const runner::GateInput in = runner::GateInputOf(jobs);
    for (const auto& j : jobs) {
      if (j.Status != store::JobStatus::kQueued) continue;
      if (!j.ResourceGroup.empty() && held_.contains(heldKey(j.RepoID, j.ResourceGroup))) continue;
      // Jobs that share a name are all judged by the first definition of that name; one
      // always exists, since the definitions were made from these jobs.
      auto def = std::find_if(in.defs.begin(), in.defs.end(),
                              [&](const ci::Job& d) { return d.Name == j.Name; });
      if (ci::Gate(in.defs, in.statuses, *def) == ci::Decision::kReady) ranks_[j.ID] = ++counter_;
    }
  }
  QueueRanks take() { return std::move(ranks_); }

 private:
  std::set<std::string> held_;
  QueueRanks ranks_;
  int counter_ = 0;
};

}  // namespace

QueueRanks rankQueue(const std::vector<std::vector<store::Job>>& snapshots) {
  std::set<std::string> held;
  for (const auto& jobs : snapshots)
    for (const auto& j : jobs)
      if (j.Status == store::JobStatus::kRunning && !j.ResourceGroup.empty())
        held.insert(heldKey(j.RepoID, j.ResourceGroup));
  Ranker ranker(std::move(held));
  for (const auto& jobs : snapshots) ranker.add(jobs);
  return ranker.take();
}

QueueRanks queueRanks(Server& srv, const base::Context& ctx) {
  // Every running job belongs to an active pipeline, so the groups held by running jobs are
  // those the active pipelines hold. The pipelines are then read in one query and ranked one
  // at a time: the list pages ask on every refresh, and an installation may have hundreds of
  // pipelines waiting.
  auto groups = store::HeldResourceGroups(*srv.Store, ctx);
  if (!groups) return {};
  std::set<std::string> held;
  for (const auto& g : *groups) held.insert(heldKey(g.RepoID, g.Name));
  Ranker ranker(std::move(held));
  auto read = store::EachActivePipelineJobs(*srv.Store, ctx, [&](const auto& jobs) -> Status {
    ranker.add(jobs);
    return {};
  });
  if (!read) return {};
  return ranker.take();
}

}  // namespace wendrix::server
