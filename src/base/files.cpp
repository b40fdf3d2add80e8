/*
 * Wraps file-system calls so that failures come back as errors built by SysError, and handles
 * paths as plain text. Both whole-file writers share one route: writeTempBeside fills and syncs a
 * hidden temporary file in the target's folder, then a rename or a link gives it the final name,
 * and syncDir makes that name last. The temporary file has to sit in the same folder because
 * rename and link do not work across file systems. The path functions at the end never look at the
 * disk, except that AbsPath asks for the working directory.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/fd.h"

namespace wendrix::base {

const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");
const Error ErrPermission("permission denied");

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Lowers the first letter so the reason reads on after the colon: "No such file" becomes "no
  // such file". A second capital marks an abbreviation, which is left as it is.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z'))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  // Without a path the text is just "write: reason", as for callers that hold only a descriptor.
  std::string head = std::string(op) + (path.empty() ? "" : " " + std::string(path));
  const Error* sentinel = nullptr;
  if (err == ENOENT) sentinel = &ErrNotExist;
  else if (err == EEXIST) sentinel = &ErrExist;
  else if (err == EACCES || err == EPERM) sentinel = &ErrPermission;
  if (!sentinel) return Error(head + ": " + reason);
  // The text stays the system's own reason; the sentinel sits underneath for Is().
  return Errorf("%s: %s%.0w", head, reason, *sentinel);
}

namespace {

// Repeats after short writes and interrupted calls; the path serves only the error text.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Syncing a file does not cover its entry in the folder, so a fresh name could be lost in a crash
// without this. It is best effort: the file is already in place, and a failure here is not
// reported.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

Result<std::string> tempFileIn(const std::string& dir, const std::string& base, int* fdOut,
                               mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto rnd = RandomHex(6);
    if (!rnd) return Fail(rnd.error());
    std::string tmp = JoinPath(dir, "." + base + ".tmp-" + *rnd);
    // O_EXCL makes the open fail when the name exists, even as a link, so a file of another writer
    // is never reused. Only that clash leads to a new random name; other errors end the attempt at
    // once. On success the caller owns the descriptor in fdOut.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      *fdOut = fd;
      return tmp;
    }
    if (errno != EEXIST) return Fail(SysError("open", tmp, errno));
  }
  return Fail(Error("could not make a temporary file in " + dir));
}

// Writes the data to a new temporary file in the folder of path, with the mode (the file is
// private until then) and synced, ready to be put in place; nothing is left behind on failure.
Result<std::string> writeTempBeside(const std::string& path, std::string_view data, mode_t mode) {
  int raw = -1;
  std::string tmp = TRY(tempFileIn(DirName(path), BaseName(path), &raw, 0600));
  Fd fd(raw);
  // The error is built before this runs, so the unlink cannot disturb the errno it reports. The
  // descriptor, if still open, is closed by fd on return.
  auto cleanup = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto st = writeAll(fd.get(), data, tmp); !st) return cleanup(st.error());
  // fchmod sets the mode exactly, whereas a mode given to open would be cut by the umask.
  if (::fchmod(fd.get(), mode) != 0) return cleanup(SysError("chmod", tmp, errno));
  // The content must reach the disk before the file gets its final name; otherwise a crash could
  // leave that name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return cleanup(SysError("sync", tmp, errno));
  // Closed by hand because a late write error can surface here and the destructor would drop it;
  // release() keeps fd from closing the number a second time.
  if (::close(fd.release()) != 0) return cleanup(SysError("close", tmp, errno));
  return tmp;
}

Result<FileInfo> statImpl(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  FileInfo fi;
  if (rc != 0) {
    // ENOTDIR means a component on the way is a file, so nothing can exist at the path: also an
    // answer of "missing", not an error.
    if (errno == ENOENT || errno == ENOTDIR) return fi;
    return Fail(SysError(follow ? "stat" : "lstat", path, errno));
  }
  fi.exists = true;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.is_symlink = S_ISLNK(st.st_mode);
  fi.size = st.st_size;
  // Keeps the permission, set-id and sticky bits and drops the file type, which the flags above
  // carry.
  fi.mode = st.st_mode & 07777;
  fi.mtime = st.st_mtim.tv_sec;
  return fi;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // The largest size_t acts as no limit.
  return ReadFileLimited(path, static_cast<std::size_t>(-1));
}

Result<std::string> ReadFileLimited(const std::string& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    // Counts the bytes actually read instead of asking for the size first, so a file that grows
    // meanwhile is still caught. With a limit of 10, 10 bytes pass and 11 fail.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return Fail(Error("read " + path + ": file too large"));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = TRY(writeTempBeside(path, data, mode));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since the unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", path, err));
  }
  syncDir(DirName(path));
  return {};
}

Status WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = TRY(writeTempBeside(path, data, mode));
  // link() never replaces an existing name: of two racing processes exactly one wins.
  int rc = ::link(tmp.c_str(), path.c_str());
  // The temporary name goes whether or not the link worked; after success the content lives on
  // under path, the second name of the same file.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) return Fail(SysError("link", path, err));
  syncDir(DirName(path));
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(SysError("mkdir", path, ENOENT));
  std::string p = CleanPath(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", p, ENOTDIR));
  }
  std::string parent = DirName(p);
  // Goes up until an existing folder is found, then creates downwards: with only a present, a/b/c
  // makes a/b and then c. The comparison stops the climb at "/" or ".", which are their own
  // parents.
  if (parent != p && !parent.empty()) TRY(MakeDirs(parent, mode));
  // EEXIST is accepted because another process may have made the folder since the check above.
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", p, errno));
  return {};
}

Result<FileInfo> Stat(const std::string& path) { return statImpl(path, true); }
Result<FileInfo> Lstat(const std::string& path) { return statImpl(path, false); }

// False for any failure of stat, so also for a dangling link or a path that may not be searched.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix = TRY(RandomHex(6));
    std::string p = JoinPath(parent, std::string(prefix) + suffix);
    // mkdir fails on an existing name, so a returned folder is always newly made.
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) return Fail(SysError("mkdir", p, errno));
  }
  return Fail(Error("could not make a temporary folder in " + parent));
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failures through ec instead of throwing.
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(SysError("remove", path, ec.value()));
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SysError("rename", from, errno));
  return {};
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(SysError("open", path, errno));
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Exactly one slash ends up at the seam when a ends in at most one: "/a/" and "/b" give "/a/b". An
// absolute b does not replace a, and ".." is kept as it is.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

// Cuts at the last slash: "/a/b" gives "/a", "/a" gives "/", "a" gives ".". A trailing slash
// counts, so "/a/b/" gives "/a/b".
std::string DirName(std::string_view path) {
  std::size_t p = path.find_last_of('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

// Drops trailing slashes first, so "a/b/" gives "b"; "/" gives an empty string.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t p = path.find_last_of('/');
  if (p == std::string_view::npos) return std::string(path);
  return std::string(path.substr(p + 1));
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool abs = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." takes back the component before it: "/a/./b/../c" becomes "/a/c". With nothing to
      // take back it vanishes at the root ("/../x" is "/x") but stays in a relative path ("../x").
      // As links are not consulted, the result can name another file than the original when a link
      // precedes "..".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  char buf[PATH_MAX];
  // When the working directory cannot be read, the cleaned path comes back still relative.
  if (!::getcwd(buf, sizeof buf)) return CleanPath(path);
  return CleanPath(JoinPath(buf, path));
}

}  // namespace wendrix::base
