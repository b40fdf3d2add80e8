// The built-in runner's job tracker (active jobs, the 25 most recent ones, the paused flag) and
// its saved settings as the scheduler applies them. Both are shared between the runner's job
// tasks and the admin pages; the tracker has its own lock. Uses base (time).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
  // Moves an active job to the front of the recent list with the status and the finish time.
  void Finish(std::int64_t id, const std::string& status);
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

// The built-in runner's saved settings, the fields the scheduler applies.
struct Settings {
  std::string Name;
  int Concurrency = 1;                        // 1 to 64 after validation.
  std::string PullPolicy = "if-not-present";  // "if-not-present", "never" or "always".
  bool CleanupWork = true;
  int JobTimeoutMin = 0;  // 0: no runner maximum.
  bool Paused = false;
  double CPUs = 0;
  std::int64_t MemoryMB = 0;
  std::int64_t PidsLimit = 0;

  // The extra "docker run" arguments, each pair only when its value is above zero: "--cpus"
  // (two decimals, trailing zeros and point dropped), "--memory" ("<MB>m"), "--pids-limit".
  std::vector<std::string> RunArgs() const;
};

}  // namespace wendrix::runnercfg
