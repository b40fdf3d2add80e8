// The runner settings' defaults, validation, docker run limits and image overrides.
#include "runnercfg/settings.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/files.h"
#include "base/strings.h"

namespace wendrix::runnercfg {

namespace {

// A letter or digit, then letters, digits, spaces, points, underscores or dashes; at most 63
// characters, counted apart: the bound written as a repetition of the Unicode classes makes a
// program too large for the matcher's fast path, which then falls back to the slow one and
// says so on standard error at every match.
const re2::RE2& namePattern() {
  static const re2::RE2 re("^[\\pL\\pN][\\pL\\pN ._-]*$");
  return re;
}

constexpr std::size_t kNameMax = 63;

// Characters of UTF-8 text: the bytes that do not continue a sequence.
std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An ASCII letter or digit, then at most 62 ASCII letters, digits, points, underscores, colons
// or dashes.
const re2::RE2& labelPattern() {
  static const re2::RE2 re("^[a-zA-Z0-9][a-zA-Z0-9._:-]{0,62}$");
  return re;
}

bool isBuiltinAlias(const std::string& name) {
  for (const auto& p : images::Builtin())
    if (p.Name == name) return true;
  return false;
}

// The override check wants a Dockerfile path that exists; the text is only written when the
// settings are applied.
constexpr const char* kExistingPath = "/dev/null";

}  // namespace

Error Err(const std::string& key, base::Args args) {
  return WithText(key, Error::Localised(key, std::move(args)));
}

Settings Defaults() { return Settings{}; }

Status Preset::Validate() {
  Name = base::Trim(base::ToLower(Name));
  Image = base::Trim(Image);
  From = base::Trim(From);
  Dockerfile = base::Trim(base::ReplaceAll(Dockerfile, "\r\n", "\n"));

  if (Image.empty() && Dockerfile.empty() && From.empty())
    return Fail(Err("rui.err.presetEmpty", {Name}));
  if (!Image.empty() && (!Dockerfile.empty() || !From.empty()))
    return Fail(Err("rui.err.presetBoth", {Name}));
  bool builtin = isBuiltinAlias(Name);
  if (!From.empty() && Dockerfile.empty() && !builtin)
    return Fail(Err("rui.err.presetFrom", {Name}));
  if (!Dockerfile.empty() && base::ToUpper(Dockerfile).find("FROM ") == std::string::npos)
    return Fail(Err("rui.err.presetDockerfile", {Name}));
  if (auto ok = images::ValidateOverride(Name, Image, Dockerfile.empty() ? "" : kExistingPath, From,
                                         builtin);
      !ok)
    return Fail(Err("rui.err.preset", {Name, ok.error().Text()}));
  return {};
}

Status Settings::Validate() {
  Name = base::Trim(Name);
  if (!Name.empty() && (characters(Name) > kNameMax || !re2::RE2::FullMatch(Name, namePattern())))
    return Fail(Err("rui.err.name"));
  if (Concurrency < 1 || Concurrency > 64) return Fail(Err("rui.err.concurrency"));
  if (MaxImages < 1 || MaxImages > 1000) return Fail(Err("rui.err.images"));
  // Written so that a NaN fails as well.
  if (!(CPUs >= 0 && CPUs <= 512) || MemoryMB < 0 || PidsLimit < 0 || MaxDiskGB < 0 ||
      PruneCacheGB < 0 || JobTimeoutMin < 0)
    return Fail(Err("rui.err.limits"));
  if (MemoryMB >= 1 && MemoryMB <= 63) return Fail(Err("rui.err.memory"));
  if (PullPolicy.empty()) PullPolicy = "if-not-present";
  if (PullPolicy != "if-not-present" && PullPolicy != "always" && PullPolicy != "never")
    return Fail(Err("rui.err.pull"));

  std::vector<std::string> kept;
  for (const auto& raw : Labels) {
    std::string label = base::Trim(raw);
    if (label.empty() || std::find(kept.begin(), kept.end(), label) != kept.end()) continue;
    if (!re2::RE2::FullMatch(label, labelPattern())) return Fail(Err("rui.err.label", {label}));
    kept.push_back(std::move(label));
  }
  Labels = std::move(kept);

  std::set<std::string> seen;
  for (auto& p : Presets) {
    TRY(p.Validate());
    if (!seen.insert(p.Name).second) return Fail(Err("rui.err.presetDup", {p.Name}));
  }
  return {};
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

Result<std::map<std::string, images::Override>> Settings::Overrides(
    const std::string& work_dir, const std::map<std::string, images::Override>& base) const {
  std::map<std::string, images::Override> out = base;
  for (const auto& p : Presets) {
    images::Override o{p.Image, "", p.From};
    if (!p.Dockerfile.empty()) {
      std::string dir =
          base::JoinPath(base::JoinPath(work_dir, "presets"), base::ReplaceAll(p.Name, "/", "__"));
      TRY(base::MakeDirs(dir, 0755));
      std::string path = base::JoinPath(dir, "Dockerfile");
      TRY(base::WriteFileAtomic(path, p.Dockerfile + "\n", 0644));
      o.Dockerfile = path;
    }
    out[p.Name] = std::move(o);
  }
  return out;
}

}  // namespace wendrix::runnercfg
