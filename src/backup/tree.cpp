/*
 * Lists the files a backup covers and turns a logical path from that list back into an open file.
 * Build has Snapshot write a copy of the database, hashes it, walks the whitelisted folders and
 * sorts the result. Resolve and Open go the other way: locate checks the path and picks the root,
 * then OpenBeneath opens the file below it. Both directions share snapshotPath, so opening the
 * database entry needs a snapshot left by an earlier Build. A folder that cannot be opened is
 * skipped, while a failed database copy fails the whole manifest.
 */
#include "backup/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "backup/fd.h"
#include "base/files.h"
#include "base/strings.h"

namespace wendrix::backup {

namespace {

constexpr const char* kSnapshotDir = ".backup";

// Snapshots are written one at a time, whichever connection asks.
std::mutex snapshotMu;

// One connection's manifests are built one at a time, so that no manifest describes one
// snapshot while its download is another.
std::mutex* manifestLock(const std::string& conn_id) {
  static std::mutex mu;
  // Entries are never erased, so the returned pointer stays valid after mu is released. mu guards
  // only the lookup, not the work done under the connection's own lock.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(mu);
  auto& slot = locks[conn_id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return slot.get();
}

template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// Drops other characters instead of replacing them, so the result holds no slash or dot and cannot
// leave the snapshot folder: "a/../b" becomes "ab".
std::string safeName(std::string_view text) {
  std::string out;
  for (char c : text)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_')
      out.push_back(c);
  return out;
}

// Applies to folders as well as files: a folder with such a name is left out with everything below
// it.
bool skipName(std::string_view name) {
  return name.ends_with(".lock") || name.starts_with("tmp_") || name == ".incoming";
}

std::int64_t millis(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The mask drops the file type and the set-id and sticky bits: 0100644 is stored as 0644.
Entry entryFrom(std::string logical, const struct stat& st) {
  Entry e;
  e.Path = std::move(logical);
  e.Size = st.st_size;
  e.MTime = millis(st);
  e.Mode = st.st_mode & 0777;
  return e;
}

// Hashes from the descriptor's current position to the end and leaves it there, so the caller
// passes a freshly opened one. The path serves only the error text.
Result<std::string> sha256Of(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return Fail(Error("sha256: kan niet beginnen"));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::SysError("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The names in the folder, sorted byte by byte; none when it cannot be read.
std::vector<std::string> namesIn(int dirfd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller
  // keeps its own. The two share one read position, so a second call on the same dirfd would start
  // where this one stopped.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return names;
  }
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Every regular file below the folder, depth first, without following links and without the
// names skipName leaves out. Unreadable entries are left out; the walk never fails.
void walkDir(std::vector<Entry>& out, const std::string& prefix, int dirfd) {
  for (const std::string& name : namesIn(dirfd)) {
    if (skipName(name)) continue;
    struct stat st;
    // A symbolic link is reported as itself here, hence neither folder nor regular file, and falls
    // through both branches below.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string logical = prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW and O_DIRECTORY repeat the check at the open, since the entry may have been
      // replaced after fstatat.
      int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      Fd owned(sub);
      walkDir(out, logical, owned.get());
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(entryFrom(std::move(logical), st));
    }
  }
}

void walk(std::vector<Entry>& out, const std::string& prefix, const std::string& root,
          std::string_view name) {
  auto parent = OpenDir(root);
  if (!parent) return;
  // A root that is itself a link is not entered.
  int fd = ::openat(parent->get(), std::string(name).c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  Fd dir(fd);
  walkDir(out, prefix, dir.get());
}

}  // namespace

bool CleanLogical(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos)
    return false;
  if (path.front() == '/') return false;
  // Canonical form only: what a lexical clean-up would change is refused, so every accepted
  // path has one spelling.
  std::vector<std::string> parts = base::Split(path, "/");
  for (const std::string& part : parts)
    if (part.empty() || part == "." || part == "..") return false;
  // The branches below read parts[1], so a lone "state" or "data" must stop here.
  if (parts.size() < 2) return false;
  if (parts[0] == "state") {
    // The number of segments decides which list applies: "state/secret.key" is looked up as a
    // file, "state/ssh/id" by its folder. "state/ssh" alone is refused, because it names no file.
    if (parts.size() == 2) return contains(kStateFiles, parts[1]);
    return contains(kStateDirs, parts[1]);
  }
  if (parts[0] == "data")
    return parts.size() >= 3 && contains(kDataDirs, parts[1]) && parts[2] != ".incoming";
  return false;
}

nlohmann::ordered_json ManifestJSON(const Manifest& m) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const Entry& e : m.Files) {
    nlohmann::ordered_json j;
    j["path"] = e.Path;
    j["size"] = e.Size;
    j["mtime"] = e.MTime;
    j["mode"] = e.Mode;
    if (!e.SHA256.empty()) j["sha256"] = e.SHA256;
    files.push_back(std::move(j));
  }
  nlohmann::ordered_json doc;
  doc["instance_id"] = m.Instance;
  doc["created_at"] = FormatInstant(m.CreatedAt);
  doc["files"] = std::move(files);
  return doc;
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
OpenFile::OpenFile(OpenFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), mtime_ms_(o.mtime_ms_) {}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> OpenFile::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Fail(base::SysError("read", "", errno));
  }
}

std::string Tree::snapshotPath() const {
  std::string name = ConnID.empty() ? "snapshot.db" : "snapshot-" + safeName(ConnID) + ".db";
  return base::JoinPath(base::JoinPath(StateDir, kSnapshotDir), name);
}

Result<Manifest> Tree::Build(const std::string& instance) const {
  std::lock_guard one_at_a_time(*manifestLock(ConnID));
  Manifest m;
  m.Instance = instance;
  m.CreatedAt = NowInstant();
  if (Snapshot) {
    TRY(base::MakeDirs(base::JoinPath(StateDir, kSnapshotDir), 0700));
    const std::string path = snapshotPath();
    const std::string fresh = path + ".new";
    // Declared outside the block so that the descriptor outlives snapshotMu: hashing a large copy
    // does not hold up another connection's snapshot.
    Fd db;
    {
      std::lock_guard lock(snapshotMu);
      // Snapshot expects a path that does not exist, and an earlier failed run may have left this
      // one behind.
      if (::unlink(fresh.c_str()) != 0 && errno != ENOENT)
        return Fail(base::SysError("remove", fresh, errno));
      if (auto made = Snapshot(fresh); !made)
        return Fail(Errorf("databasekopie: %w", made.error()));
      // Opened before the rename, because a descriptor follows the file and not its name: what is
      // measured and hashed below is the copy just written. Until the rename, the previous
      // snapshot stays in place under the final name.
      int fd = ::open(fresh.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Fail(base::SysError("open", fresh, errno));
      db = Fd(fd);
      TRY(base::Rename(fresh, path));
    }
    // Size, time and digest all come from the one descriptor of the copy now in place.
    struct stat st;
    if (::fstat(db.get(), &st) != 0) return Fail(base::SysError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(Error("geen gewoon bestand"));
    Entry e = entryFrom("state/wendrix.db", st);
    e.SHA256 = TRY(sha256Of(db.get(), path));
    m.Files.push_back(std::move(e));
  }
  if (auto state = OpenDir(StateDir)) {
    // Starts at 1 because index 0 is the database, which enters the manifest only as a snapshot.
    // The order of kStateFiles therefore matters here.
    for (std::size_t i = 1; i < std::size(kStateFiles); ++i) {
      std::string name(kStateFiles[i]);
      struct stat st;
      if (::fstatat(state->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode))
        m.Files.push_back(entryFrom("state/" + name, st));
    }
  }
  for (std::string_view dir : kStateDirs) walk(m.Files, "state/" + std::string(dir), StateDir, dir);
  if (!DataDir.empty())
    for (std::string_view dir : kDataDirs) walk(m.Files, "data/" + std::string(dir), DataDir, dir);
  // The walk's order is not yet the order of full paths: it yields "a/x" before "a.b", since "a"
  // sorts before "a.b", but as whole strings "a.b" comes first because '.' is below '/'.
  std::sort(m.Files.begin(), m.Files.end(),
            [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
  return m;
}

namespace {

struct Located {
  std::string root;
  std::string rel;
};

// Splits a logical path into a real root and the part below it: "state/ssh/id" gives StateDir and
// "ssh/id". After CleanLogical, whatever does not start with "state/" starts with "data/", so
// cutting five characters at the end is sound.
Result<Located> locate(const Tree& t, std::string_view logical) {
  if (!CleanLogical(logical)) return Fail(Error("ongeldig pad"));
  // The live database is never handed out; its logical name leads to this connection's copy.
  if (logical == "state/wendrix.db")
    return Located{t.StateDir, std::string(kSnapshotDir) + "/" + base::BaseName(t.snapshotPath())};
  if (logical.starts_with("state/")) return Located{t.StateDir, std::string(logical.substr(6))};
  if (t.DataDir.empty()) return Fail(Error("geen datadisk"));
  return Located{t.DataDir, std::string(logical.substr(5))};
}

}  // namespace

Result<std::string> Tree::Resolve(std::string_view logical) const {
  Located at = TRY(locate(*this, logical));
  // Opened only for the checks; the descriptor is not kept, and the caller gets a name. Open keeps
  // the descriptor instead.
  TRY(OpenBeneath(at.root, at.rel));
  return base::JoinPath(at.root, at.rel);
}

Result<OpenFile> Tree::Open(std::string_view logical) const {
  Located at = TRY(locate(*this, logical));
  Fd fd = TRY(OpenBeneath(at.root, at.rel));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return Fail(base::SysError("stat", base::JoinPath(at.root, at.rel), errno));
  // release hands the descriptor to OpenFile, which closes it from then on; before this point, Fd
  // closes it on an error return.
  return OpenFile(fd.release(), st.st_size, millis(st));
}

// Also removes the ".new" file that a Build failing before its rename can leave. A download
// already open keeps reading, since unlink removes only the name.
void Tree::RemoveSnapshot() const {
  const std::string path = snapshotPath();
  ::unlink(path.c_str());
  ::unlink((path + ".new").c_str());
}

}  // namespace wendrix::backup
