// The state folder's lock: one serve process at a time works on a state folder. A second one
// must stop before it changes anything there, above all before the start-up's recovery, which
// would take the running server's jobs for a dead server's leftovers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "state/state.h"

namespace wendrix::state {

namespace {

// The descriptor a restart in place handed over, read once and taken out of the environment,
// so that nothing started later sees it. Absent when the variable is missing or no descriptor.
std::optional<int> handedOver() {
  const char* raw = std::getenv(std::string(kLockFdEnv).c_str());
  if (raw == nullptr) return std::nullopt;
  std::string text = raw;
  ::unsetenv(std::string(kLockFdEnv).c_str());
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 3) return std::nullopt;
  return fd;
}

bool sameFile(int fd, const std::string& path) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// The process id the holder wrote into the file; 0 when it cannot be read.
long holderOf(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  std::string_view text = base::TrimView(std::string_view(buf, static_cast<std::size_t>(n)));
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size() ? pid : 0;
}

}  // namespace

Result<DirLock> DirLock::Take(const std::string& state_dir) {
  const std::string path = base::JoinPath(state_dir, kLockFile);
  if (std::optional<int> fd = handedOver()) {
    // The previous image of this process held the lock on this description: taking it again
    // succeeds at once, and no other process had a moment to take it in between.
    if (sameFile(*fd, path) && ::flock(*fd, LOCK_EX | LOCK_NB) == 0) {
      ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
      return DirLock(*fd);
    }
    // The lock of another folder (the configuration changed before the restart): this
    // process no longer serves that folder.
    struct stat st {};
    if (::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode)) ::close(*fd);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(base::SysError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return Fail(base::SysError("flock", path, err));
    }
    long holder = holderOf(fd);
    ::close(fd);
    std::string who = holder > 0 ? base::Sprintf(" (proces %d)", holder) : "";
    return Fail(
        Errorf("de state-map %s is in gebruik door een andere wendrix serve%s; deze "
               "start is gestopt zonder iets te veranderen",
               state_dir, who));
  }
  // Who holds it, for the message of a second start; the lock does not depend on it.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return DirLock(fd);
}

DirLock::DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string DirLock::HandOver() const {
  return std::string(kLockFdEnv) + "=" + std::to_string(fd_);
}

}  // namespace wendrix::state
