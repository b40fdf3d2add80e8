/*
 * Builds git arguments, reads git's text output into numbers and names, checks branch names and
 * removes folders on scope exit, with no state shared between these.
 */
#include "gitrepo/internal.h"

#include <charconv>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/run.h"

namespace wendrix::gitrepo::internal {

std::vector<std::string> queryArgs(const std::string& dir,
                                   std::initializer_list<std::string> args) {
  std::vector<std::string> out{"-c", "core.quotePath=false", "-C", dir};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::int64_t parseInt(std::string_view s) {
  // from_chars accepts a minus sign but no plus.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow or trailing text, as in "12x", gives 0, which a caller cannot tell from a real 0.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

std::vector<std::string> nameList(std::string_view out) {
  std::vector<std::string> names;
  for (auto& line : base::Split(base::TrimView(out), "\n"))
    if (!line.empty()) names.push_back(std::move(line));
  return names;
}

bool safeBranch(std::string_view name) {
  if (name.empty() || name.starts_with('-') || base::Contains(name, "..")) return false;
  for (char c : name) {
    // Without the cast, a signed char would make UTF-8 bytes negative, and the test below would
    // refuse them.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || base::IsSpace(c)) return false;
  }
  return true;
}

RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) (void)base::RemoveAll(path_);
}

}  // namespace wendrix::gitrepo::internal
