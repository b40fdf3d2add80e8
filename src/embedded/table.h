// The generated table of built-in files; only embedded.cpp and the generated source use it.
#pragma once

#include <cstddef>

namespace wendrix::embedded::detail {

struct FileEntry {
  const char* path;   // Relative to the project root, such as "static/style.css".
  const char* begin;  // The file's bytes; end points one past the last.
  const char* end;
};

extern const FileEntry kFiles[];  // Sorted by path.
extern const std::size_t kFileCount;

}  // namespace wendrix::embedded::detail
