/*
 * Keeps writers of the same ref names apart with one locked gate file and one lease file per
 * holder process, both in a folder inside the repository. Take polls until it has the lock and
 * finds no living process leasing a wanted name, then returns an object that still holds the lock.
 * Lease, called on that object, writes a file that outlasts it. The lease ends when ReturnLease
 * deletes the file, or counts for nothing once /proc no longer shows that process with the same
 * start time.
 */
#include "gitrepo/namelease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/strings.h"

namespace wendrix::gitrepo {

namespace {

constexpr std::string_view kLeasePrefix = "lease-";
// How often a waiter looks again: a lease lasts from a push's hook to its updates.
constexpr std::chrono::milliseconds kLeasePoll{10};

// Process 812 started at tick 9050 gets "lease-812-9050", so a second lease by the same process
// goes to the same file.
std::string leaseFileName(const LeaseHolder& holder) {
  return std::string(kLeasePrefix) + std::to_string(holder.pid) + "-" +
         std::to_string(holder.start);
}

// The holder a lease file's name gives; none for any other name.
std::optional<LeaseHolder> leaseHolderOfName(std::string_view name) {
  if (!name.starts_with(kLeasePrefix)) return std::nullopt;
  name.remove_prefix(kLeasePrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  LeaseHolder h;
  auto [p, pe] = std::from_chars(name.data(), name.data() + dash, h.pid);
  auto [s, se] = std::from_chars(name.data() + dash + 1, name.data() + name.size(), h.start);
  // from_chars stops quietly at the first character that is no digit, so both end pointers are
  // checked too: "lease-12x-5" is refused.
  if (pe != std::errc() || p != name.data() + dash || se != std::errc() ||
      s != name.data() + name.size() || h.pid <= 0)
    return std::nullopt;
  return h;
}

// The first of names that a living holder other than the caller leases; the leases of holders
// that ended are removed (the caller holds the gate).
Result<std::optional<std::string>> leasedName(const std::string& folder,
                                              const std::vector<std::string>& names) {
  auto entries = base::ListDir(folder);
  if (!entries) return Fail(entries.error());
  const std::unordered_set<std::string_view> wanted(names.begin(), names.end());
  for (const std::string& entry : *entries) {
    auto holder = leaseHolderOfName(entry);
    if (!holder) continue;
    const std::string path = base::JoinPath(folder, entry);
    // An ended process gives none and a reused id gives another start time; either differs from
    // the holder in the file name.
    if (HolderOf(holder->pid) != holder) {
      (void)::unlink(path.c_str());
      continue;
    }
    // ReturnLease does not take the gate, so the file can vanish between the listing and this
    // read.
    auto text = base::ReadFile(path);
    if (!text) {
      // Returned meanwhile.
      if (text.error().Is(base::ErrNotExist)) continue;
      return Fail(text.error());
    }
    for (const std::string& name : base::Split(*text, "\n"))
      if (!name.empty() && wanted.contains(name)) return std::optional<std::string>(name);
  }
  return std::optional<std::string>();
}

Error refsBusy(std::string_view name) {
  return Error::Localised("err.refsBusy", {base::Arg(std::string(name))});
}

}  // namespace

std::optional<LeaseHolder> HolderOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so the fields
  // are counted after its last ")". The start time is field 22, the 20th after the command.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const std::vector<std::string> fields = base::Fields(std::string_view(*stat).substr(close + 1));
  // A zombie keeps its /proc entry until its parent reaps it, so without the state check its lease
  // would still count. State is field 3 and index 0 here, which puts field 22 at index 19.
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  LeaseHolder h{pid, 0};
  const std::string& start = fields[19];
  auto [end, ec] = std::from_chars(start.data(), start.data() + start.size(), h.start);
  if (ec != std::errc() || end != start.data() + start.size()) return std::nullopt;
  return h;
}

Result<NameGate> NameGate::Take(const base::Context& ctx, const std::string& dir,
                                const std::vector<std::string>& names,
                                std::chrono::milliseconds wait) {
  const std::string folder = base::JoinPath(dir, kNamesFolder);
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(base::SysError("mkdir", folder, errno));
  const std::string gate = base::JoinPath(folder, "gate");
  // Close-on-exec matters because a program started meanwhile would inherit the descriptor and
  // keep the lock after this object closes its own.
  const int fd = ::open(gate.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(base::SysError("open", gate, errno));
  // From here on the object owns the descriptor, so every failing return below also closes it and
  // drops the lock.
  NameGate held(fd, folder);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::optional<std::string> taken;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      taken = TRY(leasedName(folder, names));
      if (!taken) return held;
      ::flock(fd, LOCK_UN);
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      return Fail(base::SysError("flock", gate, errno));
    }
    // The deadline is looked at after an attempt, so a wait of zero still tries once. When the
    // gate itself was busy no leased name is known, and the first wanted one is reported.
    if (std::chrono::steady_clock::now() >= deadline)
      return Fail(refsBusy(taken ? *taken : (names.empty() ? std::string() : names.front())));
    // The lock is not held while sleeping, so writers of other names can pass.
    if (!ctx.Sleep(kLeasePoll)) return Fail(ctx.Err().error());
  }
}

NameGate::NameGate(NameGate&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

NameGate& NameGate::operator=(NameGate&& other) noexcept {
  if (this != &other) {
    // The gate held so far is released before the other's is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

// Closing the file ends its lock.
NameGate::~NameGate() {
  if (fd_ >= 0) ::close(fd_);
}

// Call it before the gate object ends, or another writer could check the same names before the
// lease is there.
Status NameGate::Lease(const LeaseHolder& holder, const std::vector<std::string>& names) {
  return base::WriteFileAtomic(base::JoinPath(folder_, leaseFileName(holder)),
                               base::Join(names, "\n") + "\n", 0644);
}

Status ReturnLease(const std::string& dir, const LeaseHolder& holder) {
  const std::string path = base::JoinPath(base::JoinPath(dir, kNamesFolder), leaseFileName(holder));
  // A file already gone counts as returned, since a waiting writer may have cleared it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(base::SysError("unlink", path, errno));
  return {};
}

std::size_t RemoveLeases(const std::string& dir) {
  const std::string folder = base::JoinPath(dir, kNamesFolder);
  std::size_t removed = 0;
  // Living holders are not spared, unlike in Take. A folder that cannot be listed counts as empty
  // and gives 0.
  for (const std::string& entry : base::ListDir(folder).value_or(std::vector<std::string>{})) {
    if (!leaseHolderOfName(entry)) continue;
    if (::unlink(base::JoinPath(folder, entry).c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace wendrix::gitrepo
