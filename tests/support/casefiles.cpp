/*
 * Finds test cases by file extension and compares two texts line by line. Lines are paired by
 * position, so one inserted line shifts those after it.
 */
#include "support/casefiles.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace wendrix::testing {
namespace {

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

std::vector<std::string> CaseNames(const std::string& dir, const std::string& extension) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string file = e.path().filename().string();
    // The strict comparison skips a file named just like the extension: with ".md", "a.md" gives
    // "a" and ".md" gives nothing.
    if (file.size() > extension.size() && file.ends_with(extension))
      names.push_back(file.substr(0, file.size() - extension.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string LineDiff(const std::string& want, const std::string& got) {
  if (want == got) return "";
  auto w = splitLines(want), g = splitLines(got);
  std::ostringstream out;
  for (std::size_t i = 0; i < std::max(w.size(), g.size()); ++i) {
    const std::string* a = i < w.size() ? &w[i] : nullptr;
    const std::string* b = i < g.size() ? &g[i] : nullptr;
    if (a && b && *a == *b) continue;
    out << "line " << i + 1 << ":\n";
    if (a) out << "  -" << *a << "\n";
    if (b) out << "  +" << *b << "\n";
  }
  // getline drops the final newline, so "a\n" and "a" split alike though the texts differ.
  if (out.str().empty()) out << "(differs in trailing new lines)\n";
  return out.str();
}

}  // namespace wendrix::testing
