// The cache of laid-out commit graphs.
#include "gitgraph/cache.h"

namespace wendrix::gitgraph {

// Counts texts by their length and adds fixed allowances for the rest: one row with 100 bytes of
// text, a label "main" and one edge come to 256 + 228 + 36 + 40 = 560.
std::int64_t EstimateBytes(const Graph& g) {
  std::int64_t n = 256;
  for (const Row& row : g.Rows) {
    n += static_cast<std::int64_t>(row.SHA.size() + row.Subject.size() + row.Author.size() +
                                   row.Email.size()) +
         128;
    for (const Label& l : row.Labels) n += static_cast<std::int64_t>(l.Name.size()) + 32;
  }
  n += 40 * static_cast<std::int64_t>(g.Edges.size());
  return n;
}

// Eighteen digits stay below 10^18, so the number cannot overflow; "42:ab" gives 42, and a key
// without a colon is read as a whole.
std::int64_t RepoOfKey(std::string_view key) {
  std::string_view digits = key.substr(0, key.find(':'));
  if (digits.empty() || digits.size() > 18) return 0;
  std::int64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    id = id * 10 + (c - '0');
  }
  return id;
}

std::shared_ptr<const Graph> Cache::lookup(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) {
    ++miss_;
    return nullptr;
  }
  // Moving the node keeps its iterator valid, so items_ needs no update.
  lru_.splice(lru_.begin(), lru_, it->second);
  ++hits_;
  return it->second->graph;
}

Result<std::shared_ptr<const Graph>> Cache::Get(const base::Context& ctx, const std::string& key,
                                                const std::string& default_branch,
                                                const Loader& load) {
  if (auto g = lookup(key)) return g;
  const std::int64_t repo = RepoOfKey(key);
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    // Noted before the load starts, so that a Drop during it shows as a changed count; a
    // repository not seen before starts at 0.
    gen = gens_[repo];
  }
  History h = TRY(load(ctx));
  auto g = std::make_shared<const Graph>(Layout(h.commits, h.refs, default_branch));
  const std::int64_t bytes = EstimateBytes(*g);
  std::lock_guard lock(mu_);
  // A drop of the repository while this loaded means the history may be old: hand it out once,
  // keep nothing.
  if (gens_[repo] == gen) putLocked(key, repo, g, bytes);
  return std::shared_ptr<const Graph>(g);
}

void Cache::put(const std::string& key, std::int64_t repo, std::shared_ptr<const Graph> g) {
  if (!g) return;
  const std::int64_t bytes = EstimateBytes(*g);
  std::lock_guard lock(mu_);
  putLocked(key, repo, std::move(g), bytes);
}

void Cache::putLocked(const std::string& key, std::int64_t repo, std::shared_ptr<const Graph> g,
                      std::int64_t bytes) {
  // The old entry goes first, or its bytes would count twice and its node would stay in lru_ after
  // items_ points elsewhere.
  if (auto it = items_.find(key); it != items_.end()) {
    size_ -= it->second->bytes;
    lru_.erase(it->second);
    items_.erase(it);
  }
  lru_.push_front({key, repo, std::move(g), bytes});
  items_[key] = lru_.begin();
  size_ += bytes;
  evictLocked();
}

void Cache::evictLocked() {
  // The newest entry stays even when it alone exceeds the limit.
  while (size_ > max_ && lru_.size() >= 2) {
    const cached& last = lru_.back();
    size_ -= last.bytes;
    // last refers into the list node, so its key must be used before the node is removed.
    items_.erase(last.key);
    lru_.pop_back();
  }
}

void Cache::Drop(std::int64_t repo) {
  std::lock_guard lock(mu_);
  // Raised even when nothing is stored, since a load under way compares it.
  ++gens_[repo];
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (it->repo == repo) {
      size_ -= it->bytes;
      items_.erase(it->key);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
}

CacheStats Cache::Stats() {
  std::lock_guard lock(mu_);
  return {hits_, miss_, static_cast<std::int64_t>(lru_.size()), size_};
}

}  // namespace wendrix::gitgraph
