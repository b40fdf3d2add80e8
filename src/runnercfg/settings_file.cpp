// The settings file "runner-settings.json": one JSON object with the fifteen keys of Settings.
#include <algorithm>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "runnercfg/settings.h"

namespace wendrix::runnercfg {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A value of the wrong type stops the decoding with a message naming the key.
struct decodeError {
  std::string message;
};

void readText(const json& v, const char* key, std::string* out) {
  if (v.is_null()) return;
  if (!v.is_string()) throw decodeError{std::string("\"") + key + "\" is not a string"};
  *out = v.get<std::string>();
}

void readInt(const json& v, const char* key, std::int64_t* out) {
  if (v.is_null()) return;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
    throw decodeError{std::string("\"") + key + "\" is out of range"};
  if (!v.is_number_integer())
    throw decodeError{std::string("\"") + key + "\" is not a whole number"};
  *out = v.get<std::int64_t>();
}

void readNumber(const json& v, const char* key, double* out) {
  if (v.is_null()) return;
  if (!v.is_number()) throw decodeError{std::string("\"") + key + "\" is not a number"};
  *out = v.get<double>();
}

void readBool(const json& v, const char* key, bool* out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) throw decodeError{std::string("\"") + key + "\" is not true or false"};
  *out = v.get<bool>();
}

template <class T, class F>
void readList(const json& v, const char* key, std::vector<T>* out, F each) {
  out->clear();  // A null list is an empty one.
  if (v.is_null()) return;
  if (!v.is_array()) throw decodeError{std::string("\"") + key + "\" is not a list"};
  for (const auto& item : v) out->push_back(each(item));
}

Preset readPreset(const json& v) {
  Preset p;
  if (v.is_null()) return p;
  if (!v.is_object()) throw decodeError{"a preset is not an object"};
  const std::pair<const char*, std::string*> fields[] = {{"name", &p.Name},
                                                         {"image", &p.Image},
                                                         {"dockerfile", &p.Dockerfile},
                                                         {"from", &p.From},
                                                         {"note", &p.Note}};
  for (const auto& [key, field] : fields)
    if (auto it = v.find(key); it != v.end()) readText(*it, key, field);
  return p;
}

void decodeOver(const json& doc, Settings* s) {
  if (doc.is_null()) return;
  if (!doc.is_object()) throw decodeError{"the settings are not a JSON object"};
  for (const auto& [key, v] : doc.items()) {
    if (key == "name")
      readText(v, "name", &s->Name);
    else if (key == "concurrency")
      readInt(v, "concurrency", &s->Concurrency);
    else if (key == "max_images")
      readInt(v, "max_images", &s->MaxImages);
    else if (key == "cpus")
      readNumber(v, "cpus", &s->CPUs);
    else if (key == "memory_mb")
      readInt(v, "memory_mb", &s->MemoryMB);
    else if (key == "pids_limit")
      readInt(v, "pids_limit", &s->PidsLimit);
    else if (key == "max_disk_gb")
      readInt(v, "max_disk_gb", &s->MaxDiskGB);
    else if (key == "pull_policy")
      readText(v, "pull_policy", &s->PullPolicy);
    else if (key == "cleanup_work")
      readBool(v, "cleanup_work", &s->CleanupWork);
    else if (key == "prune_dangling")
      readBool(v, "prune_dangling", &s->PruneDangling);
    else if (key == "prune_cache_gb")
      readInt(v, "prune_cache_gb", &s->PruneCacheGB);
    else if (key == "job_timeout_min")
      readInt(v, "job_timeout_min", &s->JobTimeoutMin);
    else if (key == "labels")
      readList(v, "labels", &s->Labels, [](const json& item) {
        std::string label;
        readText(item, "labels", &label);
        return label;
      });
    else if (key == "presets")
      readList(v, "presets", &s->Presets, readPreset);
    else if (key == "paused")
      readBool(v, "paused", &s->Paused);
    // Keys the record does not know are ignored.
  }
}

// Inside JSON strings only, so the whole text can be rewritten.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string EncodeSettings(const Settings& s) {
  ordered_json presets = ordered_json::array();
  for (const auto& p : s.Presets) {
    ordered_json o;
    o["name"] = p.Name;
    if (!p.Image.empty()) o["image"] = p.Image;
    if (!p.Dockerfile.empty()) o["dockerfile"] = p.Dockerfile;
    if (!p.From.empty()) o["from"] = p.From;
    if (!p.Note.empty()) o["note"] = p.Note;
    presets.push_back(std::move(o));
  }
  ordered_json o;
  o["name"] = s.Name;
  o["concurrency"] = s.Concurrency;
  o["max_images"] = s.MaxImages;
  // A whole number of CPUs reads as one ("cpus": 2), a fraction as it is.
  if (std::isfinite(s.CPUs) && s.CPUs == std::trunc(s.CPUs) && std::fabs(s.CPUs) < 1e15)
    o["cpus"] = static_cast<std::int64_t>(s.CPUs);
  else
    o["cpus"] = s.CPUs;
  o["memory_mb"] = s.MemoryMB;
  o["pids_limit"] = s.PidsLimit;
  o["max_disk_gb"] = s.MaxDiskGB;
  o["pull_policy"] = s.PullPolicy;
  o["cleanup_work"] = s.CleanupWork;
  o["prune_dangling"] = s.PruneDangling;
  o["prune_cache_gb"] = s.PruneCacheGB;
  o["job_timeout_min"] = s.JobTimeoutMin;
  o["labels"] = s.Labels;
  o["presets"] = std::move(presets);
  o["paused"] = s.Paused;
  return escapeMarkup(o.dump(2, ' ', false, ordered_json::error_handler_t::replace));
}

Result<Settings> File::Load(const Settings& defaults) {
  std::lock_guard lock(mu_);
  auto text = base::ReadFile(path_);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return defaults;
    return Fail(text.error());
  }
  Settings s = defaults;
  try {
    decodeOver(json::parse(*text), &s);
  } catch (const json::exception& e) {
    return Fail(Error(path_ + ": " + e.what()));
  } catch (const decodeError& e) {
    return Fail(Error(path_ + ": " + e.message));
  }
  return s;
}

Status File::Save(Settings s) {
  std::lock_guard lock(mu_);
  std::stable_sort(s.Presets.begin(), s.Presets.end(),
                   [](const Preset& a, const Preset& b) { return a.Name < b.Name; });
  std::string text = EncodeSettings(s);
  TRY(base::MakeDirs(base::DirName(path_), 0755));
  // Readers see the old file or the new one, never half of it.
  return base::WriteFileAtomic(path_, text, 0600);
}

File& SharedFile(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<File>> files;
  std::lock_guard lock(mu);
  auto& slot = files[path];
  if (!slot) slot = std::make_unique<File>(path);
  return *slot;
}

}  // namespace wendrix::runnercfg
