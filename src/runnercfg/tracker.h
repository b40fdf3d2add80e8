// A runner's in-memory view of its own work (tracker.cpp): the jobs running now, the 25 most
// recent finished ones, the pause (drain) flag and when each image was last used, shared between
// the runner's job tasks, its scheduling loop, the admin pages and the maintenance under one
// lock. Every list handed out is a copy. Uses base (time).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace wendrix::runnercfg {

using Instant = std::chrono::system_clock::time_point;

// One job of a runner as its panel lists it.
struct JobInfo {
  std::int64_t ID = 0;
  std::string Name;
  std::string Project;  // The repository's full path.
  std::int64_t Pipeline = 0;
  std::string Image;
  std::string Status;  // "running" while active, then its final state.
  Instant Started{};
  Instant Finished{};  // The zero instant while the job runs.
  std::string URL;     // The job page; may be empty.
};

// {"id", "name", "project", "pipeline", "image", "status", "started_at", "finished_at", "url"}
// with "url" left out when empty; times in RFC 3339 with up to nine fraction digits, the zero
// instant as "0001-01-01T00:00:00Z".
nlohmann::ordered_json JobInfoJSON(const JobInfo& j);
std::string FormatInstant(Instant t);

class Tracker {
 public:
  // The time the tracker stamps; absent: the system clock. Set before the tracker is shared.
  std::function<Instant()> Now;

  // Records the job as active and "running" (replacing one of the same id); a zero start time
  // becomes now, and its image's last use is now.
  void Start(JobInfo job);
  // Moves an active job to the front of the recent list with the status and the finish time
  // (the zero instant: now); an id that is not active changes nothing.
  void Finish(std::int64_t id, const std::string& status, Instant finished = {});
  void SetPaused(bool paused);
  bool Paused() const;

  std::vector<JobInfo> Active() const;  // Oldest start first.
  std::vector<JobInfo> Recent() const;  // Newest first.
  // No job is active, paused or not.
  bool SafeToUpgrade() const;

  // The images beyond the keep most recently used ones that no active job uses, most recently
  // used first; they are forgotten. Only images of jobs seen starting are known.
  std::vector<std::string> StaleImages(std::int64_t keep);
  // Every known image with its last use.
  std::map<std::string, Instant> Images() const;
  // Knows the image again with that last use (an image whose removal failed).
  void Remember(const std::string& image, Instant used);

  static constexpr std::size_t kRecent = 25;

 private:
  Instant now() const;

  mutable std::mutex mu_;
  std::map<std::int64_t, JobInfo> active_;  // Guarded by mu_.
  std::deque<JobInfo> recent_;              // Guarded by mu_.
  bool paused_ = false;                     // Guarded by mu_.
  std::map<std::string, Instant> images_;   // Guarded by mu_.
};

}  // namespace wendrix::runnercfg
