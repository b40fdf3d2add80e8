// The process-wide cache of laid-out commit graphs: least recently used entries go first once
// the estimated size of all entries passes the limit; a repository's entries are dropped when
// its refs change. Loading and layout run outside the lock, so two misses of one key both
// load and the later store wins; a load that began before a drop of its repository is not
// stored. Uses base and graph.h.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitgraph/graph.h"

namespace wendrix::gitgraph {

struct History {
  std::vector<Commit> commits;
  std::vector<Ref> refs;
};
// Reads the history on a miss.
using Loader = std::function<Result<History>(const base::Context& ctx)>;

// The size estimate of a graph in bytes.
std::int64_t EstimateBytes(const Graph& g);

struct CacheStats {
  std::int64_t hits = 0, misses = 0, entries = 0, bytes = 0;
};

class Cache {
 public:
  explicit Cache(std::int64_t max_bytes) : max_(max_bytes) {}

  // The stored graph, or the loaded and laid-out one (then stored). A loader error is returned
  // and nothing is stored. The repository id is the key's decimal digits before its first ":"
  // (0 when anything else stands there).
  Result<std::shared_ptr<const Graph>> Get(const base::Context& ctx, const std::string& key,
                                           const std::string& default_branch, const Loader& load);
  // Removes every entry of the repository.
  void Drop(std::int64_t repo);
  CacheStats Stats();

  // Stores a graph under the key (tests and Get).
  void put(const std::string& key, std::int64_t repo, std::shared_ptr<const Graph> g);
  std::shared_ptr<const Graph> lookup(const std::string& key);

 private:
  struct cached {
    std::string key;
    std::int64_t repo = 0;
    std::shared_ptr<const Graph> graph;
    std::int64_t bytes = 0;
  };
  using List = std::list<cached>;
  void evictLocked();
  void putLocked(const std::string& key, std::int64_t repo, std::shared_ptr<const Graph> g,
                 std::int64_t bytes);

  const std::int64_t max_;
  std::mutex mu_;
  List lru_;                                               // Front: most recently used.
  std::unordered_map<std::string, List::iterator> items_;  // Guarded by mu_.
  std::unordered_map<std::int64_t, std::uint64_t> gens_;   // Drops per repository; guarded.
  std::int64_t size_ = 0;                                  // Guarded by mu_.
  std::int64_t hits_ = 0, miss_ = 0;                       // Guarded by mu_.
};

// The repository id of a cache key (see Get).
std::int64_t RepoOfKey(std::string_view key);

}  // namespace wendrix::gitgraph
