#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "readcache/readcache.h"

namespace wendrix::readcache {

namespace {

constexpr std::string_view kTmpPrefix = ".tmp-";

std::string_view bucketName(Bucket b) { return b == Bucket::kRefs ? "refs" : "sha"; }

// A repository folder's name: a decimal id without leading zeros.
bool isRepoID(std::string_view name) {
  if (name.empty() || name.size() > 19 || name.front() == '0') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An entry file's name: 32 lower-case hexadecimal digits.
bool isEntryName(std::string_view name) {
  return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct Found {
  std::string rel;
  std::int64_t size = 0;
  std::int64_t mod = 0;  // Nanoseconds since the epoch.
};

bool lstatOf(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// The entry files of one bucket folder, in lexical order; leftover temporary files go.
void walkBucket(const std::string& dir, const std::string& rel_dir, std::vector<Found>& out) {
  auto names = base::ListDir(base::JoinPath(dir, rel_dir));
  if (!names) return;
  for (const auto& name : *names) {
    std::string rel = rel_dir + "/" + name;
    std::string path = base::JoinPath(dir, rel);
    struct stat st {};
    if (!lstatOf(path, st) || !S_ISREG(st.st_mode)) continue;
    if (name.starts_with(kTmpPrefix)) {
      ::unlink(path.c_str());
      continue;
    }
    if (!isEntryName(name)) continue;
    out.push_back({rel, static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
}

// Every "sha" entry file below the cache directory in lexical order of names; every "refs"
// bucket goes. Only the shapes the cache writes are visited; symbolic links are never followed.
std::vector<Found> walk(const std::string& dir) {
  std::vector<Found> found;
  auto names = base::ListDir(dir);
  if (!names) return found;
  for (const auto& name : *names) {
    std::string path = base::JoinPath(dir, name);
    struct stat st {};
    if (!lstatOf(path, st)) continue;
    if (S_ISREG(st.st_mode) && name.starts_with(kTmpPrefix)) {
      ::unlink(path.c_str());  // A write probe left behind.
      continue;
    }
    if (!S_ISDIR(st.st_mode) || !isRepoID(name)) continue;
    // Refs may have moved while no cache watched them: the server was stopped (a restore is
    // applied at start, a repository may be repaired by hand), or this folder was not the
    // cache in use. Answers for fixed object ids hold whatever happened since.
    (void)base::RemoveAll(base::JoinPath(path, std::string(bucketName(Bucket::kRefs))));
    std::string rel_dir = name + "/" + std::string(bucketName(Bucket::kSha));
    struct stat bst {};
    if (lstatOf(base::JoinPath(dir, rel_dir), bst) && S_ISDIR(bst.st_mode))
      walkBucket(dir, rel_dir, found);
  }
  return found;
}

// Writes the contents to a new temporary file in the folder; its path, or empty on failure
// (nothing is left behind then).
std::string writeTemp(const std::string& folder, std::string_view contents) {
  auto suffix = base::RandomHex(8);
  if (!suffix) return {};
  std::string tmp = base::JoinPath(folder, std::string(kTmpPrefix) + *suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  bool ok = true;
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return {};
  }
  return tmp;
}

// The marker's first line, the whole of a marker that names no data.
constexpr std::string_view kMarkerText = "Wendrix read cache: every folder here may be removed.\n";
// The line of the marker that names the data the entries answer for.
constexpr std::string_view kDataLine = "data ";

// The data the folder's entries answer for, as its marker names it; empty when it names none.
std::string markedData(const std::string& dir) {
  auto text = base::ReadFileLimited(base::JoinPath(dir, kMarker), 4096);
  if (!text) return {};
  for (const std::string& line : base::Split(*text, "\n"))
    if (line.starts_with(kDataLine)) return line.substr(kDataLine.size());
  return {};
}

// Makes the folder's entries answer for data: entries written for other data (the data that a
// restore replaced, or any written before the folder named its data) go, every one, before the
// marker names the new data. Repository ids of other data may name other repositories here.
Status adoptData(const std::string& dir, std::string_view data) {
  if (data.empty() || markedData(dir) == data) return {};
  for (const std::string& name : TRY(base::ListDir(dir))) {
    if (isRepoID(name) || name.starts_with(kTmpPrefix))
      TRY(base::RemoveAll(base::JoinPath(dir, name)));
  }
  return base::WriteFileAtomic(
      base::JoinPath(dir, kMarker),
      std::string(kMarkerText) + std::string(kDataLine) + std::string(data) + "\n", 0600);
}

}  // namespace

Status Claim(const std::string& dir) {
  std::string marker = base::JoinPath(dir, kMarker);
  struct stat st {};
  if (lstatOf(marker, st)) {
    if (S_ISREG(st.st_mode)) return {};
    return Fail(Errorf("readcache: %s is not a file", marker));
  }
  auto names = TRY(base::ListDir(dir));
  if (!names.empty())
    return Fail(Errorf("%s holds files that the cache did not write; choose an empty folder", dir));
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(base::SysError("open", marker, errno));
  bool ok = ::write(fd, kMarkerText.data(), kMarkerText.size()) ==
            static_cast<ssize_t>(kMarkerText.size());
  int err = errno;
  ::close(fd);
  if (!ok) return Fail(base::SysError("write", marker, err));
  return {};
}

Result<std::shared_ptr<Cache>> Cache::Open(std::string_view path, std::int64_t max,
                                           std::string_view data) {
  std::string root = base::Trim(path);
  if (root.empty()) return Fail(Error("readcache: geen pad"));
  std::string dir = base::JoinPath(root, "cache");
  TRY(base::MakeDirs(dir, 0750));
  TRY(Claim(dir));
  TRY(adoptData(dir, data));
  if (max <= 0) max = kDefaultMax;

  std::vector<Found> found = walk(dir);
  // Newest first; files of equal time keep the walk's order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.mod > b.mod; });

  std::shared_ptr<Cache> c(new Cache(std::move(dir), max));
  std::lock_guard lock(c->mu_);
  for (auto& f : found) {
    c->lru_.push_back({std::move(f.rel), f.size});
    c->items_[c->lru_.back().rel] = std::prev(c->lru_.end());
    c->size_ += f.size;
  }
  c->evictLocked();
  return c;
}

std::string Cache::Rel(std::int64_t repo, Bucket bucket, std::string_view key) {
  std::string digest = base::Sha256(key).substr(0, 16);
  return std::to_string(repo) + "/" + std::string(bucketName(bucket)) + "/" +
         base::HexEncode(digest);
}

bool Cache::GetJSON(std::int64_t repo, Bucket bucket, std::string_view key, const Decode& decode) {
  if (key.find('\n') != std::string_view::npos) {  // Never stored.
    misses_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::string rel = Rel(repo, bucket, key);
  // An entry that fits the cache at all is no longer than the limit (a smaller limit than
  // the one it was written under may leave it above a quarter); anything longer is not ours.
  auto data = base::ReadFileLimited(base::JoinPath(dir_, rel), static_cast<std::size_t>(max_));
  if (!data) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::string_view text = *data;
  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos || text.substr(0, nl) != key || !decode(text.substr(nl + 1))) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    remove(rel);
    return false;
  }
  hits_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  if (auto it = items_.find(rel); it != items_.end() && it->second != lru_.begin())
    lru_.splice(lru_.begin(), lru_, it->second);
  return true;
}

std::uint64_t Cache::genLocked(std::int64_t repo) const {
  auto it = gens_.find(repo);
  return (allGen_ << 32) + (it == gens_.end() ? 0 : it->second);
}

std::uint64_t Cache::Gen(std::int64_t repo) {
  std::lock_guard lock(mu_);
  return genLocked(repo);
}

void Cache::PutJSONAt(std::int64_t repo, Bucket bucket, std::string_view key, std::string_view json,
                      std::uint64_t gen) {
  if (key.find('\n') != std::string_view::npos) return;
  std::string contents;
  contents.reserve(key.size() + 1 + json.size());
  contents.append(key).append(1, '\n').append(json);
  if (static_cast<std::int64_t>(contents.size()) > max_ / 4) return;

  std::string rel = Rel(repo, bucket, key);
  std::string path = base::JoinPath(dir_, rel);
  std::string folder = base::DirName(path);
  if (!base::MakeDirs(folder, 0750)) return;
  std::string tmp = writeTemp(folder, contents);
  if (tmp.empty()) return;

  // The generation test and the rename happen together, so a stale value is never visible:
  // a drop or a clear either came first (and the file is not placed) or comes after and
  // removes it.
  std::lock_guard lock(mu_);
  if (closed_ || genLocked(repo) != gen || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  forgetLocked(rel);
  indexLocked(rel, static_cast<std::int64_t>(contents.size()));
  evictLocked();
}

void Cache::PutJSON(std::int64_t repo, Bucket bucket, std::string_view key, std::string_view json) {
  PutJSONAt(repo, bucket, key, json, Gen(repo));
}

namespace {

std::string heldKey(std::int64_t repo, Bucket bucket, std::string_view key) {
  std::string out = std::to_string(repo);
  out.append(1, '/').append(bucketName(bucket)).append(1, '/').append(key);
  return out;
}

}  // namespace

std::shared_ptr<const void> Cache::heldAny(std::int64_t repo, Bucket bucket, std::string_view key,
                                           const std::type_info& type) {
  const std::string k = heldKey(repo, bucket, key);
  std::lock_guard lock(mu_);
  auto it = heldKeys_.find(k);
  if (it == heldKeys_.end() || *it->second->type != type) return nullptr;
  if (it->second != held_.begin()) held_.splice(held_.begin(), held_, it->second);
  if (auto file = items_.find(it->second->rel);
      file != items_.end() && file->second != lru_.begin())
    lru_.splice(lru_.begin(), lru_, file->second);
  hits_.fetch_add(1, std::memory_order_relaxed);
  return it->second->value;
}

void Cache::holdAny(std::int64_t repo, Bucket bucket, std::string_view key,
                    std::shared_ptr<const void> value, const std::type_info& type,
                    std::int64_t bytes, std::uint64_t gen) {
  if (!value || bytes > heldMax_ / 4) return;
  bytes = std::max<std::int64_t>(bytes, 1);
  std::string k = heldKey(repo, bucket, key);
  std::string rel = Rel(repo, bucket, key);
  std::lock_guard lock(mu_);
  if (closed_ || genLocked(repo) != gen) return;
  if (auto it = heldKeys_.find(k); it != heldKeys_.end()) {
    heldSize_ -= it->second->bytes;
    held_.erase(it->second);
    heldKeys_.erase(it);
  }
  held_.push_front({std::move(k), std::move(rel), std::move(value), &type, bytes});
  heldKeys_[held_.front().key] = held_.begin();
  heldSize_ += bytes;
  while (heldSize_ > heldMax_ && !held_.empty()) {
    heldSize_ -= held_.back().bytes;
    heldKeys_.erase(held_.back().key);
    held_.pop_back();
  }
}

void Cache::forgetHeldLocked(const std::string& prefix) {
  for (auto it = held_.begin(); it != held_.end();) {
    if (prefix.empty() || it->key.starts_with(prefix)) {
      heldSize_ -= it->bytes;
      heldKeys_.erase(it->key);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

Cache::HeldUsage Cache::Holding() {
  std::lock_guard lock(mu_);
  return {heldSize_, static_cast<std::int64_t>(held_.size()), heldMax_};
}

void Cache::indexLocked(const std::string& rel, std::int64_t size) {
  lru_.push_front({rel, size});
  items_[rel] = lru_.begin();
  size_ += size;
}

void Cache::forgetLocked(const std::string& rel) {
  auto it = items_.find(rel);
  if (it == items_.end()) return;
  size_ -= it->second->size;
  lru_.erase(it->second);
  items_.erase(it);
}

void Cache::evictLocked() {
  while (size_ > max_ && !lru_.empty()) {
    const Item& last = lru_.back();
    ::unlink(base::JoinPath(dir_, last.rel).c_str());
    size_ -= last.size;
    items_.erase(last.rel);
    lru_.pop_back();
  }
}

void Cache::remove(const std::string& rel) {
  std::lock_guard lock(mu_);
  ::unlink(base::JoinPath(dir_, rel).c_str());
  forgetLocked(rel);
}

void Cache::dropPrefix(std::int64_t repo, const std::string& prefix) {
  std::lock_guard lock(mu_);
  ++gens_[repo];
  std::string below = prefix + "/";
  forgetHeldLocked(below);
  // Every placed value is in the index, and placing one takes the lock held here: removing
  // each indexed file leaves none behind. The folder walk alone could: it stops at the first
  // folder it cannot remove, which a writer's temporary file may keep from being empty.
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (it->rel == prefix || it->rel.starts_with(below)) {
      ::unlink(base::JoinPath(dir_, it->rel).c_str());
      size_ -= it->size;
      items_.erase(it->rel);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
  (void)base::RemoveAll(base::JoinPath(dir_, prefix));
}

void Cache::DropRefs(std::int64_t repo) { dropPrefix(repo, std::to_string(repo) + "/refs"); }

void Cache::DropRepo(std::int64_t repo) { dropPrefix(repo, std::to_string(repo)); }

void Cache::Clear() {
  std::lock_guard lock(mu_);
  // Each indexed file first, as a drop does: the folder walk may stop early.
  for (const auto& entry : lru_) ::unlink(base::JoinPath(dir_, entry.rel).c_str());
  auto names = base::ListDir(dir_);
  for (const auto& name : names ? *names : std::vector<std::string>{}) {
    if (isRepoID(name) || name.starts_with(kTmpPrefix))
      (void)base::RemoveAll(base::JoinPath(dir_, name));
  }
  ++allGen_;
  forgetHeldLocked("");
  lru_.clear();
  items_.clear();
  size_ = 0;
}

void Cache::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

readcache::Usage Cache::Usage() {
  std::lock_guard lock(mu_);
  readcache::Usage u;
  u.Dir = dir_;
  u.Bytes = size_;
  u.Max = max_;
  u.Entries = static_cast<std::int64_t>(items_.size());
  u.Hits = hits_.load(std::memory_order_relaxed);
  u.Misses = misses_.load(std::memory_order_relaxed);
  return u;
}

}  // namespace wendrix::readcache
