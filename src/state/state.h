// The state directory's memory of the chosen storage path ("storage_path"), the lock that lets
// one serve process at a time use the directory, the claim that keeps a copy of it from
// running beside it under the same installation id, the probe that decides whether a folder may
// hold the repositories, the sizes shown on the setup and cache pages (disk space, folder size,
// human-readable byte counts) and whether a disk is solid-state or rotating. Keeps no state of
// its own. Uses base and diskusage.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "diskusage/diskusage.h"

namespace wendrix::state {

inline constexpr std::string_view kStorageFile = "storage_path";
inline constexpr std::string_view kProbeFile = ".wendrix-write-test";
// The least free space (available to the program) a storage path must have.
inline constexpr std::uint64_t kMinFree = std::uint64_t{1} << 30;

// The path saved in the state directory, trimmed; empty without error when none was saved.
Result<std::string> Read(const std::string& state_dir);

// Creates the state directory (0750) when needed and replaces "storage_path" atomically with
// the path and a line feed (mode 0640), so a reader sees the old or the new file, never a mix.
// The caller passes the cleaned path that Inspect returned.
Status Write(const std::string& state_dir, std::string_view path);

// The file in the state directory that a running serve holds locked, and the environment
// variable through which a restart in place hands the held lock to the fresh copy.
inline constexpr std::string_view kLockFile = "serve.lock";
inline constexpr std::string_view kLockFdEnv = "WENDRIX_STATE_LOCK_FD";

// The exclusive lock of a state directory (flock on kLockFile), held for the life of the
// process; its descriptor is close-on-exec, so no child keeps it after the process ended.
class DirLock {
 public:
  // Takes the lock without waiting, or takes over the one a restart in place handed over
  // (kLockFdEnv, removed from the environment). When another process holds it, the error
  // names the directory (and the holder's process id) and nothing in the directory changed.
  static Result<DirLock> Take(const std::string& state_dir);
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;
  ~DirLock();

  int fd() const { return fd_; }
  // The "NAME=descriptor" entry that hands the lock to the fresh copy of a restart in place;
  // the descriptor must then stay open across the exec.
  std::string HandOver() const;

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The claim a running serve holds on its installation id on this machine, and the environment
// variable through which a restart in place hands it to the fresh copy. A copy of a state
// folder brings the same id: its jobs' containers and networks would take the names and labels
// of the running installation's.
inline constexpr std::string_view kClaimFdEnv = "WENDRIX_INSTALL_CLAIM_FD";

// An abstract Unix socket named after the id, bound for the life of the process: the kernel
// frees the name whenever the process ends, so no file is left to clear. Seen by every process
// of this machine's network namespace.
class IDClaim {
 public:
  // Takes the claim, or takes over the one a restart in place handed over (kClaimFdEnv,
  // removed from the environment). When another process holds the id, the error names the
  // state folder and its "instance_id" file, whose removal gives the copy an id of its own;
  // nothing changed.
  static Result<IDClaim> Take(const std::string& state_dir, std::string_view id);
  IDClaim(IDClaim&& other) noexcept;
  IDClaim& operator=(IDClaim&& other) noexcept;
  ~IDClaim();

  int fd() const { return fd_; }
  std::string HandOver() const;  // As DirLock::HandOver.

 private:
  explicit IDClaim(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The probe's outcome. The cleaned path is set once the candidate passed the text checks, the
// sizes once the volume was measured; both stay set beside a later error (the setup page shows
// the disk's figures next to "not writable" or "not enough free space").
struct Inspection {
  std::string path;
  diskusage::Space space;
  std::optional<Error> error;  // A localisable "err.path..." error; absent when usable.
  bool ok() const { return !error.has_value(); }
};

// Measures a volume; diskusage::Usage outside tests.
using UsageFunc = std::function<Result<diskusage::Space>(const std::string& path)>;

// Decides whether the candidate may become the storage path: not empty, on one line,
// absolute, an existing folder, measurable, writable (a probe file is created and removed)
// and with at least kMinFree available. Changes nothing in the folder but the short-lived
// probe file.
Inspection Inspect(std::string_view candidate);
Inspection Inspect(std::string_view candidate, const UsageFunc& usage);

// The total size the file system reports for the folder and everything below it, symbolic
// links not followed (and not counted). Unreadable entries and unlistable folders below the
// start are skipped; a failure on the start itself, or the end of the context, stops the walk
// and comes back beside the total so far.
struct SizeResult {
  std::uint64_t total = 0;
  std::optional<Error> error;
};
SizeResult DirSize(const base::Context& ctx, const std::string& dir);

// "512 B", "1.5 KiB", "1024.0 KiB" (the unit grows only at a whole quotient of 1024), up to
// TiB ("2048.0 TiB" for 2 PiB).
std::string Format(std::uint64_t bytes);

// "ssd" or "hdd" for the disk that holds the path, from the mount table and the block
// devices' rotational flag; empty when that cannot be told (Linux only).
std::string DiskKind(const std::string& path);
// The same, reading the given mount table and block-device class folder (for tests).
std::string DiskKindFrom(const std::string& path, const std::string& mounts_file,
                         const std::string& block_class_dir);

}  // namespace wendrix::state
