// The settings file "runner-settings.json": one JSON object with the fifteen keys of Settings.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "runnercfg/settings.h"

namespace wendrix::runnercfg {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A value of the wrong type stops the decoding with a message naming the key.
Error wrongType(std::string_view key, std::string_view what) {
  return Error("\"" + std::string(key) + "\" " + std::string(what));
}

// Null returns before the type check and leaves *out alone, which is how a null key keeps its
// default. The readers below follow the same rule. A null inside "labels" therefore yields the
// empty string the item started with, and Settings::Validate drops it.
Status readText(const json& v, std::string_view key, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(wrongType(key, "is not a string"));
  *out = v.get<std::string>();
  return {};
}

Status readInt(const json& v, std::string_view key, std::int64_t* out) {
  if (v.is_null()) return {};
  // The parser stores a literal without a minus sign as unsigned. Without this check
  // 9223372036854775808, one above the int64 maximum, would turn negative in the conversion below.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return Fail(wrongType(key, "is out of range"));
  // True for signed and unsigned values alike, but not for a literal with a fraction or exponent:
  // 2.0 is refused although its value is whole.
  if (!v.is_number_integer()) return Fail(wrongType(key, "is not a whole number"));
  *out = v.get<std::int64_t>();
  return {};
}

Status readNumber(const json& v, std::string_view key, double* out) {
  if (v.is_null()) return {};
  // Integers pass too, which "cpus" needs because EncodeSettings writes a whole count without a
  // fraction.
  if (!v.is_number()) return Fail(wrongType(key, "is not a number"));
  *out = v.get<double>();
  return {};
}

Status readBool(const json& v, std::string_view key, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(wrongType(key, "is not true or false"));
  *out = v.get<bool>();
  return {};
}

// Fills a preset that readList has just created, so absent or null fields end up empty and not
// taken from a default preset. A null item gives a wholly empty preset, which only
// Preset::Validate refuses.
Status readPreset(const json& v, Preset* p) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(wrongType("presets", "holds a value that is not an object"));
  const std::pair<const char*, std::string*> fields[] = {{"name", &p->Name},
                                                         {"image", &p->Image},
                                                         {"dockerfile", &p->Dockerfile},
                                                         {"from", &p->From},
                                                         {"note", &p->Note}};
  for (const auto& [key, field] : fields)
    if (auto it = v.find(key); it != v.end()) TRY(readText(*it, key, field));
  return {};
}

// Each item through read; a null list is an empty one.
template <class T, class F>
Status readList(const json& v, std::string_view key, std::vector<T>* out, F read) {
  // A list in the file replaces the one in the defaults and is not merged with it: defaults "a",
  // "b" and a file with ["c"] give "c" alone. Clearing before the null check means that null
  // empties a list, whereas it leaves a scalar as it was.
  out->clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(wrongType(key, "is not a list"));
  for (const auto& item : v) {
    T value{};
    TRY(read(item, &value));
    out->push_back(std::move(value));
  }
  return {};
}

// Writes straight into *s key by key, so a failure halfway leaves earlier keys already changed.
// Callers must pass a copy and discard it on error, as File::Load and DecodeSettings do. A
// document that is just null changes nothing.
Status decodeOver(const json& doc, Settings* s) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Fail(Error("the settings are not a JSON object"));
  const std::pair<const char*, std::string*> texts[] = {{"name", &s->Name},
                                                        {"pull_policy", &s->PullPolicy}};
  const std::pair<const char*, std::int64_t*> ints[] = {
      {"concurrency", &s->Concurrency},      {"max_images", &s->MaxImages},
      {"memory_mb", &s->MemoryMB},           {"pids_limit", &s->PidsLimit},
      {"max_disk_gb", &s->MaxDiskGB},        {"prune_cache_gb", &s->PruneCacheGB},
      {"job_timeout_min", &s->JobTimeoutMin}};
  const std::pair<const char*, bool*> flags[] = {{"cleanup_work", &s->CleanupWork},
                                                 {"prune_dangling", &s->PruneDangling},
                                                 {"paused", &s->Paused}};
  // Keys the record does not know are ignored.
  for (const auto& [key, field] : texts)
    if (auto it = doc.find(key); it != doc.end()) TRY(readText(*it, key, field));
  for (const auto& [key, field] : ints)
    if (auto it = doc.find(key); it != doc.end()) TRY(readInt(*it, key, field));
  for (const auto& [key, field] : flags)
    if (auto it = doc.find(key); it != doc.end()) TRY(readBool(*it, key, field));
  if (auto it = doc.find("cpus"); it != doc.end()) TRY(readNumber(*it, "cpus", &s->CPUs));
  if (auto it = doc.find("labels"); it != doc.end())
    TRY(readList(*it, "labels", &s->Labels, [](const json& item, std::string* label) {
      // List items have no key of their own, so an error names the list.
      return readText(item, "labels", label);
    }));
  if (auto it = doc.find("presets"); it != doc.end())
    TRY(readList(*it, "presets", &s->Presets, readPreset));
  return {};
}

// Inside JSON strings only, so the whole text can be rewritten.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough for UTF-8, since bytes of multi-byte characters are all 0x80 or
  // above and cannot match these three. A JSON parser turns the escapes back into the same
  // characters, so the stored values do not change.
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

// Scalars are written even when zero or empty, because a missing key would come back as its
// default: an explicit pids_limit of 0 would return as 4096. ordered_json keeps the keys in the
// order they are assigned here.
std::string EncodeSettings(const Settings& s) {
  // Starts as an array so that a record without presets gives [] and not null.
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
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw.
  return escapeMarkup(o.dump(2, ' ', false, ordered_json::error_handler_t::replace));
}

Result<Settings> DecodeSettings(std::string_view text, const Settings& over) {
  // With exceptions switched off, bad text, empty text included, comes back as a discarded value.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail(Error("invalid JSON"));
  Settings s = over;
  TRY(decodeOver(doc, &s));
  return s;
}

Result<Settings> File::Load(const Settings& defaults) {
  std::lock_guard lock(mu_);
  auto text = base::ReadFile(path_);
  if (!text) {
    // Only a missing file counts as "nothing saved yet". Other read errors are passed on, so an
    // unreadable file is not mistaken for default settings.
    if (text.error().Is(base::ErrNotExist)) return defaults;
    return Fail(text.error());
  }
  // The parser's exceptions stop here; a value of the wrong type is an error value.
  json doc;
  try {
    doc = json::parse(*text);
  } catch (const json::exception& e) {
    return Fail(Error(path_ + ": " + e.what()));
  }
  Settings s = defaults;
  if (auto decoded = decodeOver(doc, &s); !decoded)
    return Fail(Error(path_ + ": " + decoded.error().Text()));
  return s;
}

// Takes the record by value, so the sort does not reorder the caller's presets. It is stable
// because duplicate names are possible without validation, and Settings::Overrides lets the last
// one win.
Status File::Save(Settings s) {
  std::lock_guard lock(mu_);
  std::stable_sort(s.Presets.begin(), s.Presets.end(),
                   [](const Preset& a, const Preset& b) { return a.Name < b.Name; });
  std::string text = EncodeSettings(s);
  TRY(base::MakeDirs(base::DirName(path_), 0755));
  // Readers see the old file or the new one, never half of it.
  return base::WriteFileAtomic(path_, text, 0600);
}

// Paths are compared as plain text, so two spellings of one file get two File values and two
// locks. Entries are never erased and each File sits behind a pointer, so a returned reference
// stays valid while the map grows.
File& SharedFile(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<File>> files;
  std::lock_guard lock(mu);
  auto& slot = files[path];
  if (!slot) slot = std::make_unique<File>(path);
  return *slot;
}

}  // namespace wendrix::runnercfg
