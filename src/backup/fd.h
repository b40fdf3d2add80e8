// Internal to the backup module: an owned descriptor, and files opened below a root without
// following a symbolic link on the way.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace wendrix::backup {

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

// The folder at root (followed, it is the installation's own) opened for reading.
Result<Fd> OpenDir(const std::string& root);

// The regular file at rel ("/"-separated, already checked by CleanLogical) below root, opened
// for reading; every folder on the way is entered without following a link, and the file
// itself must be a regular file that is no link ("geen gewoon bestand" otherwise).
Result<Fd> OpenBeneath(const std::string& root, std::string_view rel);

}  // namespace wendrix::backup
