// Link previews: the cache of drawn card pictures, keyed by the card's whole SVG text, so a
// card that has not changed is not drawn again; and the bound on how many cards are built and
// drawn at once. Uses base.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wendrix::card {

// The web server keeps one cache of this many pictures.
inline constexpr std::size_t kCacheSize = 128;

// Card pictures are costly to draw and anybody may ask for them, so at most this many cards
// are built and drawn at once (the machine's cores, at least 1); the others wait their turn.
std::size_t MaxAtOnce();
// The limit on each git read behind a card; a read that takes longer counts as failed.
inline constexpr std::chrono::seconds kGitReadLimit{10};

// PNG bytes by key, evicted strictly by age of first insertion. Safe for concurrent use.
class Cache {
 public:
  explicit Cache(std::size_t max);  // max: at least 1.
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The stored bytes (shared, never changed in place), or null. A find counts as a hit.
  std::shared_ptr<const std::string> Get(std::string_view key);
  // Stores the bytes; a key already stored keeps its place in the eviction order.
  void Put(std::string key, std::string png);
  // Lookups that found an entry since the cache was made.
  std::int64_t Hits() const;

 private:
  mutable std::mutex mu_;
  const std::size_t max_;
  // Looks strings up by view, so a lookup does not copy the (long) key.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The keys live once, in png_ (whose nodes never move); order_ views them, oldest first.
  std::unordered_map<std::string, std::shared_ptr<const std::string>, Hash, std::equal_to<>> png_;
  std::deque<std::string_view> order_;
  std::int64_t hits_ = 0;
};

}  // namespace wendrix::card
