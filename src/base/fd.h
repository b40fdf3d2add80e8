// An owned descriptor, and files opened below a folder without following a symbolic link on
// any component: the backup file endpoint's reads, and every file whose path comes from the
// store (release assets, artifacts), which must lie inside its own folder of the data disk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace wendrix::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A path that leaves its folder: a ".." component, a symbolic link on the way, or a stored
// path that does not lie below the folder it belongs to (compare with err.Is).
extern const Error ErrOutside;  // "pad buiten de map"
// What is found at the end of a path is no regular file (a link, a folder, a pipe).
extern const Error ErrNotRegular;  // "geen gewoon bestand"

// The folder at root (followed, it is the installation's own) opened for reading.
Result<Fd> OpenDir(const std::string& root);

// The folder at rel ("/"-separated; empty and "." components count for nothing, "" is root
// itself) below root, every folder on the way entered without following a link. A ".."
// component or a link on the way fails with ErrOutside; a missing one with ErrNotExist.
Result<Fd> OpenDirBeneath(const std::string& root, std::string_view rel);

// The regular file at rel below root, opened for reading as OpenDirBeneath enters its folders;
// the file itself must be a regular file that is no link (ErrNotRegular otherwise), and the
// descriptor is the one of the file that was checked.
Result<Fd> OpenBeneath(const std::string& root, std::string_view rel);

// Where an absolute path lies below folder ("a/b"): compared component by component (empty
// and "." components count for nothing), without touching the disk; nothing when the path is
// not absolute, holds a ".." component or does not lie strictly below the folder.
std::optional<std::string> PathBelow(std::string_view folder, std::string_view path);

// A path read from the store, opened for reading only when it lies below its folder and no
// component below the folder is a link (ErrOutside otherwise); as OpenBeneath beyond that.
Result<Fd> OpenStored(const std::string& folder, std::string_view path);

// Removes the file (or link) at a path read from the store when it lies below its folder, as
// OpenStored checks it, and then the folder that held it when that is now empty and is not the
// folder itself. Nothing outside the folder is ever removed (ErrOutside); a missing file is no
// error.
Status RemoveStored(const std::string& folder, std::string_view path);

// A new file in the folder, open for reading and writing, that no name leads to (O_TMPFILE, or
// a named file removed at once where the file system has no O_TMPFILE): its space is given back
// when the descriptor closes, however the process ends.
Result<Fd> OpenUnnamed(const std::string& dir);

// Writes all of data at the descriptor's offset.
Status WriteAll(int fd, std::string_view data);

// Reads up to n bytes at the offset; 0 at the end.
Result<std::size_t> ReadAt(int fd, char* buf, std::size_t n, off_t offset);

}  // namespace wendrix::base
