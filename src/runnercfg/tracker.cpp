// The runner's job tracker.
#include "runnercfg/tracker.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "base/time.h"

namespace wendrix::runnercfg {

std::string FormatInstant(Instant t) {
  using namespace std::chrono;
  // The zero instant reads as the first moment of year 1, as the runner program writes it.
  if (t == Instant{}) return "0001-01-01T00:00:00Z";
  // Rounds down, not towards zero, so the fraction is never negative: a quarter second before 1970
  // gives second -1 and 750000000 ns.
  auto secs = floor<seconds>(t);
  std::string text = base::FormatRFC3339(base::Time(secs));
  auto frac = duration_cast<nanoseconds>(t - secs).count();
  if (frac == 0) return text;
  std::string digits = std::to_string(frac);
  // Restores leading zeros: 5000000 ns becomes "005000000", then ".005" once trailing zeros are
  // dropped.
  digits.insert(0, 9 - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // Before the zone: "…:SSZ" or "…:SS+hh:mm".
  std::size_t zone = text.find_first_of("Z+-", 19);
  // The search starts at 19, the length of "YYYY-MM-DDThh:mm:ss", so the date's dashes are not
  // taken for an offset.
  if (zone == std::string::npos) zone = text.size();
  text.insert(zone, "." + digits);
  return text;
}

nlohmann::ordered_json JobInfoJSON(const JobInfo& j) {
  nlohmann::ordered_json o{{"id", j.ID},
                           {"name", j.Name},
                           {"project", j.Project},
                           {"pipeline", j.Pipeline},
                           {"image", j.Image},
                           {"status", j.Status},
                           {"started_at", FormatInstant(j.Started)},
                           {"finished_at", FormatInstant(j.Finished)}};
  if (!j.URL.empty()) o["url"] = j.URL;
  return o;
}

Instant Tracker::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

void Tracker::Start(JobInfo job) {
  // Read before locking, so a custom Now never runs under mu_.
  const Instant at = now();
  job.Status = "running";
  if (job.Started == Instant{}) job.Started = at;
  std::lock_guard lock(mu_);
  // Must precede the move below, which empties job. The stamp is the present time even when the
  // job brings an earlier start.
  if (!job.Image.empty()) images_[job.Image] = at;
  active_[job.ID] = std::move(job);
}

void Tracker::Finish(std::int64_t id, const std::string& status, Instant finished) {
  const Instant at = finished == Instant{} ? now() : finished;
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  // A second Finish for the same id ends here, so the first status stands.
  if (it == active_.end()) return;
  JobInfo job = std::move(it->second);
  active_.erase(it);
  job.Status = status;
  job.Finished = at;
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
  std::vector<JobInfo> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, job] : active_) out.push_back(job);
  }
  // Sorts the copy after the lock is released; equal starts stay in id order.
  std::stable_sort(out.begin(), out.end(),
                   [](const JobInfo& a, const JobInfo& b) { return a.Started < b.Started; });
  return out;
}

std::vector<JobInfo> Tracker::Recent() const {
  std::lock_guard lock(mu_);
  return {recent_.begin(), recent_.end()};
}

bool Tracker::SafeToUpgrade() const {
  std::lock_guard lock(mu_);
  return active_.empty();
}

// Images in use still take up places in the keep count. With a, b, c, d from newest to oldest,
// keep 2 and c in use, only d is returned. A keep of zero or less returns every image not in use.
std::vector<std::string> Tracker::StaleImages(std::int64_t keep) {
  std::lock_guard lock(mu_);
  std::set<std::string> in_use;
  for (const auto& [id, job] : active_) in_use.insert(job.Image);
  // A copy, so erasing from images_ in the loop does not disturb the iteration.
  std::vector<std::pair<std::string, Instant>> byUse(images_.begin(), images_.end());
  std::stable_sort(byUse.begin(), byUse.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < byUse.size(); ++i) {
    if (static_cast<std::int64_t>(i) < keep || in_use.count(byUse[i].first)) continue;
    out.push_back(byUse[i].first);
    images_.erase(byUse[i].first);
  }
  return out;
}

std::map<std::string, Instant> Tracker::Images() const {
  std::lock_guard lock(mu_);
  return images_;
}

void Tracker::Remember(const std::string& image, Instant used) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone, so a job that started with the image meanwhile keeps
  // its newer time.
  images_.emplace(image, used);
}

}  // namespace wendrix::runnercfg
