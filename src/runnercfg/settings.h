// A runner's run-time settings: the record an administrator changes without touching the
// configuration file (jobs at once, per-job docker limits, image and cache budgets, pull policy,
// job-time cap, labels, own image presets, the pause flag), its defaults and validation, the
// two conversions the built-in runner needs (docker run limits and image overrides), and the
// JSON file "runner-settings.json" that keeps it. Uses base, images (override checks) and RE2.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "images/images.h"

namespace wendrix::runnercfg {

// One of the runner's own image presets: the alias a pipeline names after "image:". A valid
// preset is an image alone, a Dockerfile with or without a base image, or a base image alone on
// a built-in alias.
struct Preset {
  std::string Name;        // Lower case, with at least one "/"; a built-in alias replaces it.
  std::string Image;       // Used unchanged, without a build.
  std::string Dockerfile;  // The text of a Dockerfile to build (LF line ends).
  std::string From;        // Replaces the first FROM of the Dockerfile or the built-in preset.
  std::string Note;        // For the administrator; the runner ignores it.

  // Normalises the preset in place, then checks it; the first failure (see Err).
  Status Validate();
};

// The process limit of a job container when the settings name none: the figure the
// recommended settings give. A fork bomb in a job must not exhaust the host's process table.
inline constexpr std::int64_t kDefaultPidsLimit = 4096;

struct Settings {
  std::string Name;  // Empty: the configured name.
  std::int64_t Concurrency = 1;
  std::int64_t MaxImages = 20;  // Images the cleanup keeps.
  double CPUs = 0;              // Per job container; 0: no limit.
  std::int64_t MemoryMB = 0;    // Per job container in MiB; 0: no limit.
  // Per job container; 0 (written explicitly): no limit.
  std::int64_t PidsLimit = kDefaultPidsLimit;
  std::int64_t MaxDiskGB = 0;  // Shown and recommended only; the built-in runner ignores it.
  std::string PullPolicy = "if-not-present";  // "if-not-present", "always" or "never".
  bool CleanupWork = true;                    // False keeps a job's work folder.
  bool PruneDangling = true;                  // The cleanup also removes dangling images.
  std::int64_t PruneCacheGB = 10;             // The job cache's size limit; 0: no trimming.
  std::int64_t JobTimeoutMin = 0;             // Cap on every job's time limit; 0: none.
  std::vector<std::string> Labels;            // Free tags for the overview; they steer nothing.
  std::vector<Preset> Presets;
  bool Paused = false;  // Drain: running jobs finish, no new job is taken.

  // Normalises the record in place (trimmed name, labels and presets, the empty pull policy
  // made "if-not-present"), then checks it; the first failure (see Err).
  Status Validate();

  // The extra "docker run" arguments, each pair only when its value is above zero: "--cpus"
  // (two decimals, trailing zeros and point dropped), "--memory" ("<MB>m"), "--pids-limit".
  std::vector<std::string> RunArgs() const;

  // The base overrides with the own presets laid over them, in list order. A preset with
  // Dockerfile text gets the file work_dir/presets/<name with "/" as "__">/Dockerfile, written
  // now; a failure to write stops the whole call. Does not validate.
  Result<std::map<std::string, images::Override>> Overrides(
      const std::string& work_dir, const std::map<std::string, images::Override>& base) const;
};

// The settings of a runner that has never saved any.
Settings Defaults();

// A validation failure the panel translates: its text is the message key alone ("rui.err.*"),
// its localisable part the key with the arguments.
Error Err(const std::string& key, base::Args args = {});

// The settings file. Loads and saves of one path go through one File value, whose lock
// serialises them (see SharedFile).
class File {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& Path() const { return path_; }

  // The file decoded over the defaults: an absent or null key keeps its default, unknown keys
  // are ignored. A missing file gives the defaults; an unreadable or malformed one an error
  // (the caller then works on the defaults). Neither validates nor normalises.
  Result<Settings> Load(const Settings& defaults);
  // Writes the settings, presets sorted by name, as indented JSON through a temporary file
  // renamed over the path (mode 0600), making the folder first. Does not validate.
  Status Save(Settings s);

 private:
  std::mutex mu_;
  std::string path_;
};

// The one File of the path for the life of the process, so every reader and writer of a
// settings file shares its lock.
File& SharedFile(const std::string& path);

// A JSON object decoded over the settings given: absent or null keys keep their value,
// unknown keys are ignored; a value of the wrong type or text that is no JSON is an error.
Result<Settings> DecodeSettings(std::string_view text, const Settings& over);

// The file's text for the settings (presets in the order given); exposed for its tests.
std::string EncodeSettings(const Settings& s);

}  // namespace wendrix::runnercfg
