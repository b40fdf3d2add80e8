// The read cache's store: answers to repeated questions kept as small files on a disk the
// administrator chooses, under a repository id, a bucket and a text key, held under a byte
// limit by evicting the least recently used entries. Repositories and the whole cache carry
// generations, so a value computed before an invalidation is never stored after it. The store
// knows nothing of git: its values are JSON texts that the caller encodes and decodes, and the
// decoded values it may hold in memory are the caller's. Uses base.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>

#include "base/error.h"

namespace wendrix::readcache {

// "refs": values that depend on where branches and tags point; "sha": values that belong to
// fixed object ids and never go stale.
enum class Bucket { kRefs, kSha };

// The file that marks a folder as the cache's own. Opening refuses a non-empty "cache"
// folder without it, so clearing and evicting never touch files the cache did not write. It
// also names the data the folder's entries answer for (Cache::Open).
inline constexpr std::string_view kMarker = ".wendrix-cache";

// The limit for a maximum of 0 or less: 512 MiB.
inline constexpr std::int64_t kDefaultMax = std::int64_t{512} << 20;

// The limit of the decoded values held in memory: 64 MiB, and never more than the disk limit.
inline constexpr std::int64_t kHeldMax = std::int64_t{64} << 20;

// Marks a cache directory as the cache's own when it is empty (writing the marker); fine when
// it is marked already; refuses it when it holds anything else.
Status Claim(const std::string& dir);

// A consistent snapshot for the administration page.
struct Usage {
  std::string Dir;
  std::int64_t Bytes = 0;    // The sum of the indexed entries' sizes.
  std::int64_t Max = 0;      // The limit in force.
  std::int64_t Entries = 0;  // Indexed entries.
  std::int64_t Hits = 0;     // Since this object was opened.
  std::int64_t Misses = 0;   // Since this object was opened.
};

// Fills the caller's value from a stored JSON text; false when the text does not fit.
using Decode = std::function<bool(std::string_view json)>;

// One open cache, shared by every task of the process. Entries live in
// <dir>/<repository id>/<refs|sha>/<32 hex digits of the key's SHA-256>; each file holds the
// key, a line feed and the JSON text, and its length is the entry's size. Disk failures are
// silent: a read becomes a miss, a store is skipped. A holder that may have no cache keeps a
// null pointer and skips the calls.
//
// In front of the files the cache holds decoded values in memory, so a hot entry costs
// neither a file read nor decoding. The caller decides a held value's type and its estimated
// size; the values are shared and never changed. They obey the files' generations and drops
// (DropRefs, DropRepo and Clear remove them as they remove the files) and are evicted, least
// recently used first, once their sizes pass kHeldMax (or the disk limit when that is lower).
class Cache {
 public:
  // Creates <path>/cache (0750, with parents), refuses it when it holds anything without the
  // marker, deletes every repository's "refs" bucket (refs may have moved while no open cache
  // watched them), rebuilds the index from the "sha" entry files on disk (newest file most
  // recently used), deletes leftover temporary files and evicts down to max bytes (0 or less:
  // kDefaultMax). Files that are not shaped like entries are neither indexed nor deleted.
  // data names the data the entries answer for (the database's identity): when the marker
  // names other data, or none, every entry is deleted first and the marker then names data;
  // a folder whose entries cannot all be deleted is refused. Empty data checks nothing.
  static Result<std::shared_ptr<Cache>> Open(std::string_view path, std::int64_t max,
                                             std::string_view data = {});

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The cache directory: the path joined with "cache".
  const std::string& Dir() const { return dir_; }

  // Reads the entry and hands its JSON text to decode; true on a hit, which makes the entry
  // the most recently used. A damaged entry (no key line, another key, a text that decode
  // refuses) is a miss and is removed. Never writes the entry file.
  bool GetJSON(std::int64_t repo, Bucket bucket, std::string_view key, const Decode& decode);

  // The repository's generation: whole-cache generation * 2^32 + the repository's own.
  std::uint64_t Gen(std::int64_t repo);

  // Stores the JSON text only while the repository's generation still equals gen, so a value
  // computed before a drop or a clear never lands after it. Skipped silently for a key with a
  // line feed, for an entry longer than a quarter of the limit and on any disk failure.
  void PutJSONAt(std::int64_t repo, Bucket bucket, std::string_view key, std::string_view json,
                 std::uint64_t gen);
  // PutJSONAt with the current generation; it cannot protect a value computed before the call.
  void PutJSON(std::int64_t repo, Bucket bucket, std::string_view key, std::string_view json);

  // The value held in memory under the key, when it is one of type T; a hit, which also makes
  // the entry file the most recently used. None otherwise (neither a hit nor a miss).
  template <class T>
  std::shared_ptr<const T> Held(std::int64_t repo, Bucket bucket, std::string_view key) {
    return std::static_pointer_cast<const T>(heldAny(repo, bucket, key, typeid(T)));
  }
  // Holds the value in memory, with its estimated size in bytes, while the repository's
  // generation still equals gen; skipped for a value larger than a quarter of the memory limit.
  template <class T>
  void HoldAt(std::int64_t repo, Bucket bucket, std::string_view key,
              std::shared_ptr<const T> value, std::int64_t bytes, std::uint64_t gen) {
    holdAny(repo, bucket, key, std::move(value), typeid(T), bytes, gen);
  }

  // Removes the repository's "refs" bucket from disk and index and raises its generation;
  // once it returns, no read sees those entries.
  void DropRefs(std::int64_t repo);
  // Removes all of the repository's entries and raises its generation.
  void DropRepo(std::int64_t repo);
  // Removes every entry folder and temporary file (the marker and files the cache did not
  // write stay) and raises the whole-cache generation, which makes every generation taken
  // before it stale.
  void Clear();

  // Stores and holds nothing from now on; reads go on. For a cache that is being replaced: a
  // value it computed before its successor opened the folder must not land after that.
  void Close();

  readcache::Usage Usage();
  // The estimated bytes and the number of the values held in memory, and their limit.
  struct HeldUsage {
    std::int64_t Bytes = 0, Entries = 0, Max = 0;
  };
  HeldUsage Holding();

  // The entry file's path relative to the cache directory: "<repo>/<bucket>/<32 hex>".
  static std::string Rel(std::int64_t repo, Bucket bucket, std::string_view key);

 private:
  struct Item {
    std::string rel;
    std::int64_t size = 0;
  };
  using List = std::list<Item>;

  // A value in memory; key is "<repo>/<refs|sha>/" and the key as given, so the drops find
  // it by the prefix of its entry file.
  struct HeldItem {
    std::string key;
    std::string rel;  // The entry file's.
    std::shared_ptr<const void> value;
    const std::type_info* type = nullptr;
    std::int64_t bytes = 0;
  };
  using HeldList = std::list<HeldItem>;

  Cache(std::string dir, std::int64_t max)
      : dir_(std::move(dir)), max_(max), heldMax_(std::min(max, kHeldMax)) {}

  std::shared_ptr<const void> heldAny(std::int64_t repo, Bucket bucket, std::string_view key,
                                      const std::type_info& type);
  void holdAny(std::int64_t repo, Bucket bucket, std::string_view key,
               std::shared_ptr<const void> value, const std::type_info& type, std::int64_t bytes,
               std::uint64_t gen);
  void forgetHeldLocked(const std::string& prefix);  // Every held value below the prefix.

  std::uint64_t genLocked(std::int64_t repo) const;
  void indexLocked(const std::string& rel, std::int64_t size);  // At the front.
  void forgetLocked(const std::string& rel);
  void evictLocked();
  void remove(const std::string& rel);
  void dropPrefix(std::int64_t repo, const std::string& prefix);

  const std::string dir_;
  const std::int64_t max_;
  std::mutex mu_;
  List lru_;                                               // Front: most recently used. Guarded.
  std::unordered_map<std::string, List::iterator> items_;  // By rel. Guarded.
  std::int64_t size_ = 0;                                  // Guarded.
  std::unordered_map<std::int64_t, std::uint64_t> gens_;   // Guarded.
  std::uint64_t allGen_ = 0;                               // Guarded.
  bool closed_ = false;                                    // Guarded.
  const std::int64_t heldMax_;
  HeldList held_;                                                 // Front: most recent. Guarded.
  std::unordered_map<std::string, HeldList::iterator> heldKeys_;  // By key. Guarded.
  std::int64_t heldSize_ = 0;                                     // Guarded.
  std::atomic<std::int64_t> hits_{0};
  std::atomic<std::int64_t> misses_{0};
};

}  // namespace wendrix::readcache
