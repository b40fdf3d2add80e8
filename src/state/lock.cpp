// The state folder's lock: one serve process at a time works on a state folder. A second one
// must stop before it changes anything there, above all before the start-up's recovery, which
// would take the running server's jobs for a dead server's leftovers. The installation id's
// claim does the same for a copy of the folder, which is another folder with the same id.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "state/state.h"

namespace wendrix::state {

namespace {

// The descriptor a restart in place handed over in the variable, read once and taken out of
// the environment, so that nothing started later sees it. Absent when the variable is missing
// or no descriptor.
std::optional<int> handedOver(std::string_view variable) {
  const std::string name(variable);
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return std::nullopt;
  std::string text = raw;
  ::unsetenv(name.c_str());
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

// The abstract socket address of the id's claim: a name that starts with a NUL byte.
struct ClaimAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};
ClaimAddress claimAddress(std::string_view id) {
  ClaimAddress a;
  a.addr.sun_family = AF_UNIX;
  const std::string name = "wendrix-installation-" + std::string(id);
  const std::size_t n = std::min(name.size(), sizeof a.addr.sun_path - 1);
  std::memcpy(a.addr.sun_path + 1, name.data(), n);
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

// Whether the descriptor is a socket bound to the address.
bool boundTo(int fd, const ClaimAddress& want) {
  sockaddr_un got{};
  socklen_t len = sizeof got;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0) return false;
  return len == want.len && std::memcmp(&got, &want.addr, len) == 0;
}

}  // namespace

Result<IDClaim> IDClaim::Take(const std::string& state_dir, std::string_view id) {
  const ClaimAddress address = claimAddress(id);
  if (std::optional<int> fd = handedOver(kClaimFdEnv)) {
    // The previous image of this process held the name on this descriptor all along.
    if (boundTo(*fd, address)) {
      ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
      return IDClaim(*fd);
    }
    struct stat st {};
    if (::fstat(*fd, &st) == 0 && S_ISSOCK(st.st_mode)) ::close(*fd);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(base::SysError("socket", "installatie-id", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0) {
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return Fail(base::SysError("bind", "installatie-id", err));
    const std::string file = base::JoinPath(state_dir, "instance_id");
    return Fail(
        Errorf("de installatie-id %s van de state-map %s is in gebruik door een andere draaiende "
               "wendrix serve (is deze map een kopie?); verwijder %s om deze map een eigen id te "
               "geven. Deze start is gestopt zonder iets te veranderen",
               id, state_dir, file));
  }
  return IDClaim(fd);
}

IDClaim::IDClaim(IDClaim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

IDClaim& IDClaim::operator=(IDClaim&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

IDClaim::~IDClaim() {
  if (fd_ >= 0) ::close(fd_);
}

std::string IDClaim::HandOver() const {
  return std::string(kClaimFdEnv) + "=" + std::to_string(fd_);
}

Result<DirLock> DirLock::Take(const std::string& state_dir) {
  const std::string path = base::JoinPath(state_dir, kLockFile);
  if (std::optional<int> fd = handedOver(kLockFdEnv)) {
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
