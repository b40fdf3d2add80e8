// The built-in runner's job tracker.
#include "runnercfg/tracker.h"

#include "base/time.h"

namespace wendrix::runnercfg {

namespace {

std::string nowText() { return base::FormatRFC3339(base::Now()); }

}  // namespace

void Tracker::Start(JobInfo job) {
  job.Status = "running";
  if (job.Started.empty()) job.Started = nowText();
  std::lock_guard lock(mu_);
  active_[job.ID] = std::move(job);
}

void Tracker::Finish(std::int64_t id, const std::string& status, std::string finished) {
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return;
  JobInfo job = std::move(it->second);
  active_.erase(it);
  job.Status = status;
  job.Finished = finished.empty() ? nowText() : std::move(finished);
  recent_.push_front(std::move(job));
  while (recent_.size() > kRecent) recent_.pop_back();
}

void Tracker::SetPaused(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
}

bool Tracker::Paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

std::vector<JobInfo> Tracker::Active() const {
  std::lock_guard lock(mu_);
  std::vector<JobInfo> out;
  for (const auto& [id, job] : active_) out.push_back(job);
  return out;
}

std::vector<JobInfo> Tracker::Recent() const {
  std::lock_guard lock(mu_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace wendrix::runnercfg
