/*
 * Keeps descriptors under single ownership and opens or removes files below a folder by walking
 * down one component at a time. A path is first split into components, which refuses "..", and
 * then each folder is opened relative to the descriptor of the one before it, so a folder renamed
 * or swapped midway cannot redirect the steps already taken. Absolute stored paths first become
 * relative ones through PathBelow, a purely textual test, and then take the same walk. Only the
 * root itself may be reached through a link.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace wendrix::base {

const Error ErrOutside("pad buiten de map");
const Error ErrNotRegular("geen gewoon bestand");

// Closes the descriptor held so far before taking over the other's, which is left at -1 so that
// its destructor closes nothing. The self-check keeps a self-move from closing the descriptor it
// should keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The components of a "/"-separated path without empty and "." ones; nothing when one is "..".
std::optional<std::vector<std::string>> components(std::string_view path) {
  std::vector<std::string> out;
  // A leading slash only yields an empty part, so "/a//./b" and "a/b" both give a, b.
  for (std::string& part : Split(path, "/")) {
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.push_back(std::move(part));
  }
  return out;
}

// The failure of entering name in dir: a link there leaves the folder; anything else is the
// system's error (absence included).
Error enterError(int dirfd, const std::string& name, const std::string& shown, int err) {
  Error sys = SysError("open", shown, err);
  struct stat st;
  // ENOTDIR also comes back for a plain file in a folder's place, so the entry itself is looked at
  // before the failure counts as ErrOutside.
  if ((err == ELOOP || err == ENOTDIR) &&
      ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return WithText(sys.Text(), ErrOutside);
  return sys;
}

// The folder holding the first n of parts, below root.
Result<Fd> enter(const std::string& root, const std::vector<std::string>& parts, std::size_t n,
                 std::string& shown) {
  // Assigning next to dir closes the parent, so one folder descriptor is held between steps. shown
  // is only the readable path for error texts; no folder below root is opened through it.
  Fd dir = TRY(OpenDir(root));
  shown = root;
  for (std::size_t i = 0; i < n; ++i) {
    shown = JoinPath(shown, parts[i]);
    int next =
        ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Fail(enterError(dir.get(), parts[i], shown, errno));
    dir = Fd(next);
  }
  return dir;
}

Error outside(std::string_view path) { return Wrap(std::string(path), ErrOutside); }

}  // namespace

Result<Fd> OpenDir(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", root, errno));
  return Fd(fd);
}

Result<Fd> OpenDirBeneath(const std::string& root, std::string_view rel) {
  auto parts = components(rel);
  if (!parts) return Fail(outside(JoinPath(root, rel)));
  std::string shown;
  return enter(root, *parts, parts->size(), shown);
}

Result<Fd> OpenBeneath(const std::string& root, std::string_view rel) {
  auto parts = components(rel);
  if (!parts) return Fail(outside(JoinPath(root, rel)));
  // An empty rel or "." names the root, which is a folder; returning here also keeps size() - 1
  // from wrapping around.
  if (parts->empty()) return Fail(ErrNotRegular);
  std::string path;
  Fd dir = TRY(enter(root, *parts, parts->size() - 1, path));
  const std::string& name = parts->back();
  path = JoinPath(path, name);
  struct stat before;
  if (::fstatat(dir.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(SysError("lstat", path, errno));
  if (!S_ISREG(before.st_mode)) return Fail(ErrNotRegular);
  // Non-blocking, so that something swapped in after the check (a pipe) cannot hang the open;
  // the second look makes sure the file opened is the one checked.
  int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(ErrNotRegular);
    return Fail(SysError("open", path, errno));
  }
  Fd file(fd);
  struct stat after;
  if (::fstat(file.get(), &after) != 0) return Fail(SysError("stat", path, errno));
  // Inode and device together identify a file, so a different regular file put under the name
  // between the two looks is refused as well.
  if (!S_ISREG(after.st_mode) || after.st_ino != before.st_ino || after.st_dev != before.st_dev)
    return Fail(ErrNotRegular);
  // O_NONBLOCK served only the open; callers get a descriptor with ordinary blocking reads.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

// Whole components are compared, so "/data/x" holds "/data//x/./a/b" (giving "a/b") but not
// "/data/xy/a". Equal paths give nothing, so a result always has at least one component.
std::optional<std::string> PathBelow(std::string_view folder, std::string_view path) {
  if (!IsAbsPath(path) || !IsAbsPath(folder)) return std::nullopt;
  auto base = components(folder);
  auto parts = components(path);
  if (!base || !parts || parts->size() <= base->size()) return std::nullopt;
  for (std::size_t i = 0; i < base->size(); ++i)
    if ((*base)[i] != (*parts)[i]) return std::nullopt;
  std::string rel;
  for (std::size_t i = base->size(); i < parts->size(); ++i) rel = JoinPath(rel, (*parts)[i]);
  return rel;
}

Result<Fd> OpenStored(const std::string& folder, std::string_view path) {
  auto rel = PathBelow(folder, path);
  if (!rel) return Fail(outside(path));
  auto file = OpenBeneath(folder, *rel);
  // A stored path should name a regular file, so a link, folder or pipe at its end is reported as
  // ErrOutside under the stored path.
  if (!file && file.error().Is(ErrNotRegular)) return Fail(Wrap(std::string(path), ErrOutside));
  return file;
}

Status RemoveStored(const std::string& folder, std::string_view path) {
  auto rel = PathBelow(folder, path);
  if (!rel) return Fail(outside(path));
  // PathBelow has already refused ".." and empty results, so the dereference holds and
  // parts.back() exists.
  std::vector<std::string> parts = *components(*rel);
  std::string shown;
  // The folder above the file's folder, so that the file's folder can go after it.
  const std::size_t up = parts.size() >= 2 ? parts.size() - 2 : 0;
  auto above = enter(folder, parts, up, shown);
  // A missing folder on the way means the file is missing too, which counts as success.
  if (!above) return above.error().Is(ErrNotExist) ? Status() : Fail(above.error());
  Fd holder;
  if (parts.size() >= 2) {
    shown = JoinPath(shown, parts[up]);
    int fd = ::openat(above->get(), parts[up].c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      Error err = enterError(above->get(), parts[up], shown, errno);
      return err.Is(ErrNotExist) ? Status() : Fail(err);
    }
    holder = Fd(fd);
  }
  const int dirfd = holder ? holder.get() : above->get();
  // unlinkat removes a link itself, never what it points to.
  if (::unlinkat(dirfd, parts.back().c_str(), 0) != 0 && errno != ENOENT)
    return Fail(SysError("remove", JoinPath(shown, parts.back()), errno));
  // A folder that still holds something stays.
  if (holder) (void)::unlinkat(above->get(), parts[up].c_str(), AT_REMOVEDIR);
  return {};
}

Result<Fd> OpenUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return Fd(fd);
  std::string name = JoinPath(dir, ".unnamed-XXXXXX");
  // Reached after any failure of the first open, so a missing folder is reported from here.
  // mkostemp fills in the X's within name itself, which is why the unlink below uses the real
  // name.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", name, errno));
  Fd file(fd);
  if (::unlink(name.c_str()) != 0) return Fail(SysError("remove", name, errno));
  return file;
}

// A write may take only part of the data: of 10 bytes with 4 written, the loop goes on with the
// remaining 6. A signal before anything was written just repeats the call.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", "", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// pread leaves the descriptor's own offset alone. One successful call ends the loop, so fewer than
// n bytes may come back before the end of the file; a caller needing all n must call again.
Result<std::size_t> ReadAt(int fd, char* buf, std::size_t n, off_t offset) {
  for (;;) {
    ssize_t got = ::pread(fd, buf, n, offset);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Fail(SysError("read", "", errno));
  }
}

}  // namespace wendrix::base
