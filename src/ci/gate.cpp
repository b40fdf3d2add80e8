// Whether a stored job may start, from the statuses of the jobs it waits for.
#include <algorithm>
#include <unordered_map>

#include "ci/ci.h"

namespace wendrix::ci {

std::string_view DecisionText(Decision d) {
  switch (d) {
    case Decision::kReady:
      return "ready";
    case Decision::kWait:
      return "wait";
    case Decision::kSkip:
      return "skip";
    case Decision::kFail:
      return "fail";
  }
  return "wait";
}

Decision Gate(const std::vector<Job>& jobs, const Statuses& statuses, const Job& job) {
  // The jobs it waits for: its needs, or every job of an earlier stage (stages ranked by their
  // first appearance in the list).
  std::vector<const Job*> before;
  if (job.NeedsSet) {
    std::unordered_map<std::string_view, const Job*> byName;
    for (const Job& j : jobs) byName.emplace(j.Name, &j);
    for (const std::string& need : job.Needs) {
      auto it = byName.find(need);
      if (it != byName.end()) {
        before.push_back(it->second);
      } else if (std::find(job.Optional.begin(), job.Optional.end(), need) == job.Optional.end()) {
        return Decision::kFail;
      }
    }
  } else {
    std::unordered_map<std::string_view, std::size_t> rank;
    for (const Job& j : jobs) rank.emplace(j.Stage, rank.size());
    auto own = rank.find(job.Stage);
    std::size_t mine = own == rank.end() ? 0 : own->second;
    for (const Job& j : jobs)
      if (rank.at(j.Stage) < mine) before.push_back(&j);
  }

  bool skipped = false;   // A need was skipped.
  bool failed = false;    // Something it waits for failed, allowed to or not.
  bool blocking = false;  // Something it waits for failed without being allowed to.
  for (const Job* j : before) {
    auto it = statuses.find(j->Name);
    std::string_view status = it == statuses.end() ? std::string_view() : it->second;
    if (status == "success") continue;
    if (status == "skipped") {
      skipped = skipped || job.NeedsSet;
    } else if (status == "failed" || status == "canceled") {
      failed = true;
      blocking = blocking || !j->AllowFailure;
    } else if (status != "manual" || !j->AllowFailure) {
      return Decision::kWait;
    }
  }

  if (job.When == "always") return Decision::kReady;
  if (job.When == "on_failure") return failed ? Decision::kReady : Decision::kSkip;
  return blocking || skipped ? Decision::kSkip : Decision::kReady;
}

}  // namespace wendrix::ci
