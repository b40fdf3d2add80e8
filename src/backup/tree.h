// The backup tree: which files of an installation a backup holds and the logical path each is
// known by ("state/…" in the state directory, "data/…" on the data disk), the manifest that
// lists them, the way back from a logical path to an open file for download, and the staging of
// a restore archive beside the live data (restore.h applies it at the next start). Uses base,
// http (the archive stream) and, through Snapshot, whatever copies the database.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backup/instant.h"
#include "base/error.h"

namespace wendrix::http {
class Reader;
}

namespace wendrix::backup {

// The whitelist, in its order.
inline constexpr std::string_view kStateFiles[] = {"wendrix.db", "secret.key"};
inline constexpr std::string_view kStateDirs[] = {"ssh", "logos", "avatars"};
inline constexpr std::string_view kDataDirs[] = {"repos", "releases", "artifacts"};

// Whether the path names a whitelisted file in canonical form (an accepted path is used
// unchanged): relative, no backslash or NUL, no empty, "." or ".." segment; "state/" with a
// state file, or with a state folder and a path below it; "data/" with a data folder and a
// path below it whose first segment is not ".incoming".
bool CleanLogical(std::string_view path);

// One file of a manifest.
struct Entry {
  std::string Path;        // Logical.
  std::int64_t Size = 0;   // Bytes.
  std::int64_t MTime = 0;  // Unix milliseconds.
  std::uint32_t Mode = 0;  // The nine permission bits.
  std::string SHA256;      // Only the database's: 64 lower-case hexadecimal digits.
};

struct Manifest {
  std::string Instance;
  Instant CreatedAt;
  std::vector<Entry> Files;  // Sorted by path, byte by byte.
};

// The manifest as the manifest endpoint answers it (keys in the record's order).
nlohmann::ordered_json ManifestJSON(const Manifest& m);

// A file opened for download: the descriptor that was checked is the one read from, so a file
// swapped after the check cannot be served in its place.
class OpenFile {
 public:
  OpenFile(int fd, std::int64_t size, std::int64_t mtime_ms)
      : fd_(fd), size_(size), mtime_ms_(mtime_ms) {}
  OpenFile(OpenFile&& o) noexcept;
  OpenFile& operator=(OpenFile&&) = delete;
  OpenFile(const OpenFile&) = delete;
  ~OpenFile();

  std::int64_t Size() const { return size_; }
  std::int64_t MTimeMillis() const { return mtime_ms_; }  // For X-Backup-Mtime.
  // Reads at most n bytes; 0 at the end.
  Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  int fd_;
  std::int64_t size_;
  std::int64_t mtime_ms_;
};

// The tree of one protocol request, passed by copy.
struct Tree {
  std::string StateDir;
  std::string DataDir;  // "" without a data disk.
  // Writes a consistent copy of the live database to the path, which does not exist yet;
  // null: the manifest has no database entry.
  std::function<Status(const std::string& path)> Snapshot;
  std::string ConnID;  // Names this connection's snapshot; "" for a restore.
  // How much room staging leaves on a disk; -1: the larger of 256 MiB and 1 % of the disk.
  std::int64_t MinFree = -1;
  // The git program that reads a restored repository's configuration; "" for "git".
  std::string Git;
  // Judges the staged database (its path) before the staging is marked ready, and may replace
  // it with a rewritten copy (the room for one is checked first); a failure refuses the
  // archive. The server sets PrepareRestoredDatabase (restored.h); null: not judged.
  std::function<Status(const std::string& staged_db)> CheckDatabase;
  // Told of every part of the archive that a restore leaves out and names: a file outside
  // any repository (key empty), or one setting of a repository's configuration (its key, never
  // its value). Null: not told.
  std::function<void(std::string_view logical, std::string_view key)> LeftOut;

  // A fresh snapshot of the database for this connection, and every whitelisted file. The
  // manifests of one connection are built one at a time.
  Result<Manifest> Build(const std::string& instance) const;

  // The real file of a logical path: "state/wendrix.db" is this connection's last snapshot.
  // No symbolic link is followed on any component below the root; anything but a regular
  // file fails ("geen gewoon bestand").
  Result<std::string> Resolve(std::string_view logical) const;
  // Resolve, opened: what the file endpoint streams.
  Result<OpenFile> Open(std::string_view logical) const;

  // Unpacks the gzip-compressed tar archive into the staging folders (".restore" in the state
  // directory and on the data disk) and marks it ready for the next start; the number of files
  // staged. Any failure removes both staging folders. The caller bounds the stream.
  // Repositories are taken only as <owner>/<name>.git folders below "data/repos"; a file
  // elsewhere below "data/repos" is left out. Nothing brings program code or outside folders
  // into place, in those repositories nor in any folder of "data/" that git would take for a
  // repository (one holding HEAD), at any depth: their hooks and info/attributes are left out,
  // their configuration keeps only FilterGitConfig's settings, and object alternates that
  // lead out of the repository at any link of the chain, a ".git" entry below "data/repos" or
  // a "commondir" (which would make git read another folder as the repository) fail the
  // staging, as does a database that CheckDatabase refuses.
  Result<std::int64_t> Stage(http::Reader& archive) const;

  // Deletes this connection's snapshot; failures are ignored.
  void RemoveSnapshot() const;

  std::string snapshotPath() const;
};

}  // namespace wendrix::backup
