// Whether a stored job may start, from the statuses of the jobs it waits for.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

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

namespace {

// The scheduler asks about every waiting job on each pass, so the predecessors of one job are
// found in time linear in the jobs, without hashing every name for the usual few needs and
// stages.
constexpr std::size_t kFewNames = 8;

// A set of names that stays a short list while it is small.
class NameSet {
 public:
  bool Insert(std::string_view name) {
    if (Contains(name)) return false;
    if (set_.empty() && list_.size() < kFewNames) {
      list_.push_back(name);
      return true;
    }
    if (set_.empty()) set_.insert(list_.begin(), list_.end());
    set_.insert(name);
    return true;
  }
  bool Contains(std::string_view name) const {
    if (!set_.empty()) return set_.count(name) > 0;
    return std::find(list_.begin(), list_.end(), name) != list_.end();
  }
  bool Empty() const { return list_.empty() && set_.empty(); }

 private:
  std::vector<std::string_view> list_;
  std::unordered_set<std::string_view> set_;
};

// The first job of the list with the name, or null.
class JobsByName {
 public:
  JobsByName(const std::vector<Job>& jobs, std::size_t lookups) : jobs_(jobs) {
    if (lookups <= kFewNames) return;
    for (const Job& j : jobs) index_.emplace(j.Name, &j);
  }
  const Job* Find(std::string_view name) const {
    if (index_.empty()) {
      for (const Job& j : jobs_)
        if (j.Name == name) return &j;
      return nullptr;
    }
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  const std::vector<Job>& jobs_;
  std::unordered_map<std::string_view, const Job*> index_;
};

}  // namespace

Decision Gate(const std::vector<Job>& jobs, const Statuses& statuses, const Job& job) {
  // The jobs it waits for: its needs, or every job of an earlier stage, stages ranked by their
  // first appearance in the list.
  std::vector<const Job*> before;
  if (job.NeedsSet) {
    JobsByName byName(jobs, job.Needs.size());
    for (const std::string& need : job.Needs) {
      if (const Job* j = byName.Find(need)) {
        before.push_back(j);
      } else if (std::find(job.Optional.begin(), job.Optional.end(), need) == job.Optional.end()) {
        return Decision::kFail;
      }
    }
  } else {
    // The stages of an earlier rank are those of the jobs before the first job of its stage.
    auto first =
        std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.Stage == job.Stage; });
    // A stage that no job of the list has ranks first.
    NameSet earlier;
    for (auto it = jobs.begin(); first != jobs.end() && it != first; ++it) {
      earlier.Insert(it->Stage);
      before.push_back(&*it);
    }
    if (!earlier.Empty()) {
      for (auto it = std::next(first); it != jobs.end(); ++it)
        if (earlier.Contains(it->Stage)) before.push_back(&*it);
    }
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
