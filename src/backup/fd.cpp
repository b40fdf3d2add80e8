/*
 * Opens a regular file by walking a relative path from a root directory, one component at a time,
 * with each descriptor held by an owner that closes it. Symbolic links among the components are
 * refused, while the root itself may be one.
 */
#include "backup/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace wendrix::backup {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so the descriptor is closed only once.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Fd> OpenDir(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(base::SysError("open", root, errno));
  return Fd(fd);
}

Result<Fd> OpenBeneath(const std::string& root, std::string_view rel) {
  Fd dir = TRY(OpenDir(root));
  std::vector<std::string> parts = base::Split(rel, "/");
  std::string path = root;
  // For "a/b/c" the loop opens a, then b inside a; c is left for the checks below.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    path = base::JoinPath(path, parts[i]);
    int next =
        ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Fail(base::SysError("open", path, errno));
    // Closes the parent, which is no longer needed once next is open.
    dir = Fd(next);
  }
  const std::string& name = parts.back();
  path = base::JoinPath(path, name);
  struct stat before;
  if (::fstatat(dir.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(base::SysError("lstat", path, errno));
  if (!S_ISREG(before.st_mode)) return Fail(Error("geen gewoon bestand"));
  // Non-blocking, so that something swapped in after the check (a pipe) cannot hang the open;
  // the second look makes sure the file opened is the one checked.
  int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(Error("geen gewoon bestand"));
    return Fail(base::SysError("open", path, errno));
  }
  Fd file(fd);
  struct stat after;
  if (::fstat(file.get(), &after) != 0) return Fail(base::SysError("stat", path, errno));
  // Inode and device together identify a file; an inode number alone can recur on another device.
  if (!S_ISREG(after.st_mode) || after.st_ino != before.st_ino || after.st_dev != before.st_dev)
    return Fail(Error("geen gewoon bestand"));
  int flags = ::fcntl(file.get(), F_GETFL);
  // Non-blocking mode was wanted only for the open, so later reads get the flags without it.
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace wendrix::backup
