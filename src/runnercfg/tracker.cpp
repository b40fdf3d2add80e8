// The built-in runner's job tracker and the docker arguments of its settings.
#include "runnercfg/tracker.h"

#include <cstdio>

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

void Tracker::Finish(std::int64_t id, const std::string& status) {
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return;
  JobInfo job = std::move(it->second);
  active_.erase(it);
  job.Status = status;
  job.Finished = nowText();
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

std::vector<std::string> Settings::RunArgs() const {
  std::vector<std::string> args;
  if (CPUs > 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", CPUs);
    std::string cpus = buf;
    while (!cpus.empty() && cpus.back() == '0') cpus.pop_back();
    if (!cpus.empty() && cpus.back() == '.') cpus.pop_back();
    args.insert(args.end(), {"--cpus", cpus});
  }
  if (MemoryMB > 0) args.insert(args.end(), {"--memory", std::to_string(MemoryMB) + "m"});
  if (PidsLimit > 0) args.insert(args.end(), {"--pids-limit", std::to_string(PidsLimit)});
  return args;
}

}  // namespace wendrix::runnercfg
