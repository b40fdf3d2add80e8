// The built-in runner's job tracker (active jobs, the 25 most recent ones, the paused flag),
// shared between the runner's job tasks and the admin pages under its own lock; with the
// runner's saved settings (settings.h) that the scheduler applies. Uses base (time).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runnercfg/settings.h"

namespace wendrix::runnercfg {

// One job of the built-in runner as its admin panel lists it.
struct JobInfo {
  std::int64_t ID = 0;
  std::string Name;
  std::string Project;
  std::int64_t Pipeline = 0;
  std::string Image;
  std::string Status;
  std::string Started;   // RFC 3339 in UTC; empty until the tracker's Start.
  std::string Finished;  // Empty while active.
  std::string URL;
};

class Tracker {
 public:
  // Records the job as active and "running"; an empty start time becomes now.
  void Start(JobInfo job);
  // Moves an active job to the front of the recent list with the status and the finish time
  // (RFC 3339 in UTC; empty: now).
  void Finish(std::int64_t id, const std::string& status, std::string finished = "");
  void SetPaused(bool paused);
  bool Paused() const;

  std::vector<JobInfo> Active() const;  // By job id.
  std::vector<JobInfo> Recent() const;  // Newest first.

  static constexpr std::size_t kRecent = 25;

 private:
  mutable std::mutex mu_;
  std::map<std::int64_t, JobInfo> active_;
  std::deque<JobInfo> recent_;
  bool paused_ = false;
};

}  // namespace wendrix::runnercfg
