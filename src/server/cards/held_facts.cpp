/*
 * Keeps values in a list ordered by use, with a map from key to list node; both change together
 * under one mutex, and the back of the list goes first when space runs out.
 */
#include "server/cards/held_facts.h"

#include <utility>

namespace wendrix::server {

std::shared_ptr<const void> HeldFacts::get(const std::string& key, const std::type_info& type) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end() || *it->second->type != type) return nullptr;
  // Splicing moves the node itself, so the iterator in the map stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->value;
}

void HeldFacts::put(const std::string& key, std::shared_ptr<const void> value,
                    const std::type_info& type, std::size_t bytes) {
  bytes += key.size();
  std::lock_guard lock(mu_);
  if (auto it = keys_.find(key); it != keys_.end()) {
    bytes_ -= it->second->bytes;
    lru_.erase(it->second);
    keys_.erase(it);
  }
  // The old value is already gone, so an oversized replacement leaves the key empty.
  if (bytes > max_ / 4) return;
  lru_.push_front(Item{key, std::move(value), &type, bytes});
  keys_.emplace(key, lru_.begin());
  bytes_ += bytes;
  while (bytes_ > max_) {
    bytes_ -= lru_.back().bytes;
    // The key is read from the node, so this must precede pop_back.
    keys_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

std::size_t HeldFacts::Bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t HeldFacts::Count() {
  std::lock_guard lock(mu_);
  return keys_.size();
}

}  // namespace wendrix::server
