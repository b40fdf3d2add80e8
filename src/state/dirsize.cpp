#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "state/state.h"

namespace wendrix::state {

namespace {

// Adds the sizes of everything inside the open folder; false once the context ended. The
// folder's descriptor is owned (closed) here.
bool addContents(const base::Context& ctx, int dir_fd, SizeResult& out) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return true;
  }
  bool going = true;
  while (going) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (!ent) break;  // The end, or a listing that broke off: what was read is counted.
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (ctx.Done()) {
      out.error = ctx.Err().error();
      going = false;
      break;
    }
    struct stat st;
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    out.total += static_cast<std::uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) continue;
    int child =
        ::openat(::dirfd(dir), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;  // Unlistable: counted itself, its contents skipped.
    going = addContents(ctx, child, out);
  }
  ::closedir(dir);
  return going;
}

}  // namespace

SizeResult DirSize(const base::Context& ctx, const std::string& dir) {
  SizeResult out;
  if (ctx.Done()) {
    out.error = ctx.Err().error();
    return out;
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    out.error = base::SysError("lstat", dir, errno);
    return out;
  }
  if (S_ISLNK(st.st_mode)) return out;
  out.total = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return out;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    out.error = base::SysError("open", dir, errno);
    return out;
  }
  addContents(ctx, fd, out);
  return out;
}

}  // namespace wendrix::state
