/*
 * Assembles the list of image presets from the embedded Dockerfiles and the configured overrides.
 * Effective takes the built-in presets first and the added aliases after them, and sends each
 * override through apply, which checks it, chooses the Dockerfile text, swaps the base image if
 * asked and parses the result for the display fields. An added alias takes the same path with a
 * base preset that has only a name; its empty Dockerfile is how apply tells it from a built-in
 * one.
 */
#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "embedded/embedded.h"
#include "images/images.h"

namespace wendrix::images {

namespace {

constexpr const char* kBuiltinNames[] = {"base", "node", "python", "go", "rust", "java", "dotnet"};

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One part of an alias: runs of lower-case letters and digits joined by single ".", "_" or "-".
bool validAliasPart(std::string_view part) {
  if (part.empty() || !lowerAlnum(part.front()) || !lowerAlnum(part.back())) return false;
  // "my-tool" passes; "my--tool" fails at i = 2, where the separator is followed by another.
  for (std::size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (lowerAlnum(c)) continue;
    if (c != '.' && c != '_' && c != '-') return false;
    if (!lowerAlnum(part[i + 1])) return false;  // Safe: the last character is alphanumeric.
  }
  return true;
}

// A name whose file cannot be opened or parsed is left out without an error, and Effective would
// then treat an override of it as an added alias.
std::vector<Preset> loadBuiltin() {
  std::vector<Preset> out;
  for (const char* name : kBuiltinNames) {
    auto content = embedded::Open(std::string("dockerfiles/") + name + "/Dockerfile");
    if (!content) continue;
    auto info = ParseDockerfile(*content);
    if (!info) continue;
    Preset p;
    p.Name = std::string("wendrix/") + name;
    p.From = info->From;
    p.Runtime = info->Runtime;
    p.Tools = info->Tools;
    p.Dockerfile = std::string(*content);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// Two or more "/"-separated parts, as in "team/tools" or "wendrix/node".
bool validAlias(std::string_view alias) {
  auto parts = base::Split(alias, "/");
  if (parts.size() < 2) return false;
  return std::all_of(parts.begin(), parts.end(),
                     [](const std::string& p) { return validAliasPart(p); });
}

// A check of shape only: the text must not be empty, begin or end with white space, or hold a
// blank or tab.
bool validRef(std::string_view ref) {
  if (ref.empty() || base::IsSpace(ref.front()) || base::IsSpace(ref.back())) return false;
  return ref.find(' ') == std::string_view::npos && ref.find('\t') == std::string_view::npos;
}

// The first call loads the list while other threads wait, as C++ guarantees for a local static.
// Callers get their own copy.
std::vector<Preset> Builtin() {
  // The built-in files never change while the program runs.
  static const std::vector<Preset> presets = loadBuiltin();
  return presets;
}

// What passes is an image alone, a dockerfile with or without from, or from alone for a built-in
// preset. The file system is consulted last, once the combination is known to be valid.
Status ValidateOverride(const std::string& alias, const std::string& image,
                        const std::string& dockerfile, const std::string& from, bool builtin) {
  if (!validAlias(alias))
    return Fail(
        Errorf("ci.presets %q: de naam moet een image-alias zijn, zoals team/tools", alias));
  if (!image.empty() && (!dockerfile.empty() || !from.empty()))
    return Fail(Errorf("ci.presets %s: image sluit dockerfile en from uit", alias));
  if (image.empty() && dockerfile.empty() && from.empty())
    return Fail(Errorf("ci.presets %s: geef image, dockerfile of from", alias));
  if (!from.empty() && dockerfile.empty() && !builtin)
    return Fail(
        Errorf("ci.presets %s: from hoort bij een ingebouwde preset of een dockerfile", alias));
  if (!image.empty() && !validRef(image))
    return Fail(Errorf("ci.presets %s: image %q is ongeldig", alias, image));
  if (!from.empty() && !validRef(from))
    return Fail(Errorf("ci.presets %s: from %q is ongeldig", alias, from));
  if (!dockerfile.empty()) {
    auto info = base::Stat(dockerfile);
    // Stat can succeed and still report that nothing exists, so ENOENT is supplied to give the
    // message a cause in that case too.
    Error cause = info ? base::SysError("stat", dockerfile, ENOENT) : info.error();
    if (!info || !info->exists)
      return Fail(Errorf("ci.presets %s: dockerfile %s: %w", alias, dockerfile, cause));
  }
  return {};
}

Result<Preset> apply(const std::string& image, const std::string& dockerfile,
                     const std::string& from, const Preset& base) {
  TRY(ValidateOverride(base.Name, image, dockerfile, from, !base.Dockerfile.empty()));
  Preset out;
  out.Name = base.Name;
  if (!image.empty()) {
    // Dockerfile and Tools stay empty: Ensure returns Direct without building.
    out.From = out.Runtime = out.Direct = image;
    return out;
  }
  std::string content = base.Dockerfile;
  if (!dockerfile.empty()) {
    auto read = base::ReadFile(dockerfile);
    if (!read) return Fail(Errorf("ci.presets %s: %w", base.Name, read.error()));
    content = std::move(*read);
  }
  // Reached when the configured file is empty, since validation only established that it exists.
  if (content.empty()) return Fail(Errorf("ci.presets %s: geen dockerfile", base.Name));
  // Rewriting comes before parsing so that From and Runtime describe the new base image. The
  // changed text also gives Ensure a different tag.
  if (!from.empty()) content = rewriteFrom(content, from);
  auto info = ParseDockerfile(content);
  if (!info) return Fail(Errorf("ci.presets %s: %w", base.Name, info.error()));
  out.From = info->From;
  out.Runtime = info->Runtime;
  out.Tools = info->Tools;
  out.Dockerfile = std::move(content);
  return out;
}

Result<std::vector<Preset>> Effective(const std::map<std::string, Override>& overrides) {
  std::vector<Preset> builtin = Builtin();
  std::vector<Preset> out;
  for (const auto& preset : builtin) {
    auto it = overrides.find(preset.Name);
    if (it == overrides.end()) {
      out.push_back(preset);
      continue;
    }
    const Override& o = it->second;
    // The replacement takes the built-in preset's place, which keeps the fixed order.
    out.push_back(TRY(apply(o.Image, o.Dockerfile, o.From, preset)));
  }
  // std::map iterates in byte order, which is the order of the added aliases.
  for (const auto& [alias, o] : overrides) {
    bool isBuiltin = std::any_of(builtin.begin(), builtin.end(),
                                 [&](const Preset& p) { return p.Name == alias; });
    // Already added by the loop above; without this the alias would appear twice.
    if (isBuiltin) continue;
    Preset bare;
    bare.Name = alias;
    out.push_back(TRY(apply(o.Image, o.Dockerfile, o.From, bare)));
  }
  return out;
}

}  // namespace wendrix::images
