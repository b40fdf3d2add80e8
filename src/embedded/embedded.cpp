/*
 * Finds built-in files in the generated table, Open by binary search and List by a full scan; both
 * need the table sorted by path.
 */
#include "embedded/embedded.h"

#include <algorithm>

#include "embedded/table.h"

namespace wendrix::embedded {

using detail::FileEntry;
using detail::kFileCount;
using detail::kFiles;

std::optional<std::string_view> Open(std::string_view path) {
  const FileEntry* end = kFiles + kFileCount;
  const FileEntry* it = std::lower_bound(
      kFiles, end, path, [](const FileEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound stops at the first path not less than the wanted one, which may be a different
  // file.
  if (it == end || it->path != path) return std::nullopt;
  return std::string_view(it->begin, static_cast<std::size_t>(it->end - it->begin));
}

std::vector<std::string> List(std::string_view prefix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    std::string_view p = kFiles[i].path;
    if (p.starts_with(prefix)) out.emplace_back(p);
  }
  return out;
}

}  // namespace wendrix::embedded
