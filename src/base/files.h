// File-system helpers. Errors read like "open /x/y: no such file or directory"; the sentinels
// below are found through the chain (err.Is(base::ErrNotExist)). Every descriptor is opened
// close-on-exec. Files that are rewritten go through WriteFileAtomic, so a crash leaves either
// the old or the new content, never a torn file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendrix::base {

extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"

// The error of a failed system call: "op path: reason", with the sentinel as cause where one
// fits the errno.
Error SysError(std::string_view op, std::string_view path, int err);

Result<std::string> ReadFile(const std::string& path);
// Reads at most limit bytes; a longer file is an error.
Result<std::string> ReadFileLimited(const std::string& path, std::size_t limit);

// Writes to a temporary file in the same folder, syncs it, sets the mode and renames it over
// the final name, then syncs the folder.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates the file only when no file of that name exists (a temporary file linked into place
// without overwriting); ErrExist in the chain when another process won the race.
Status WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// Like "mkdir -p": creates missing folders with the mode (before the umask).
Status MakeDirs(const std::string& path, mode_t mode);

struct FileInfo {
  bool exists = false;
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
  std::int64_t size = 0;
  mode_t mode = 0;
  std::int64_t mtime = 0;  // Unix seconds.
};
// Follows symbolic links; a missing file gives exists = false and no error.
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);
bool Exists(const std::string& path);
bool IsDir(const std::string& path);

// A new folder below parent named prefix + random suffix, mode 0700.
Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix);
// Removes a file or a folder with everything in it; a missing path is no error.
Status RemoveAll(const std::string& path);
Status Rename(const std::string& from, const std::string& to);
// The names in a folder, sorted, without "." and "..".
Result<std::vector<std::string>> ListDir(const std::string& path);

std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
bool IsAbsPath(std::string_view path);
// Lexical clean-up: removes "." components, resolves "..", folds slashes.
std::string CleanPath(std::string_view path);
// The absolute form of a path against the working directory.
std::string AbsPath(std::string_view path);

}  // namespace wendrix::base
