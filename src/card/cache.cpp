/*
 * Pictures sit in a map while a queue of views into its keys gives the eviction order, and one
 * mutex guards both; readers share the bytes, so an evicted picture lives until its last holder
 * drops it.
 */
#include "card/cache.h"

#include <algorithm>
#include <thread>

namespace wendrix::card {

// hardware_concurrency() may return 0 when the count is unknown.
std::size_t MaxAtOnce() { return std::max(1u, std::thread::hardware_concurrency()); }

Cache::Cache(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}

std::shared_ptr<const std::string> Cache::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = png_.find(key);
  if (it == png_.end()) return nullptr;
  ++hits_;
  return it->second;
}

void Cache::Put(std::string key, std::string png) {
  auto bytes = std::make_shared<const std::string>(std::move(png));
  std::lock_guard lock(mu_);
  if (auto it = png_.find(key); it != png_.end()) {
    it->second = std::move(bytes);
    return;
  }
  if (order_.size() >= max_) {
    // The queued view points into the entry's own key, so look it up before erasing the entry.
    auto oldest = png_.find(order_.front());
    order_.pop_front();
    png_.erase(oldest);
  }
  auto [it, _] = png_.emplace(std::move(key), std::move(bytes));
  order_.push_back(it->first);
}

std::int64_t Cache::Hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

}  // namespace wendrix::card
