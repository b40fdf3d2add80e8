// Link previews: what git said behind the cards, held in memory under keys that name the
// repository, the generation of its git (RepoArea::GitGen) and the read, so that a card asked
// again while a repository's refs stand is built without any git run. The least recently used
// facts go first once their estimated size passes a bound. Uses base.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>

namespace wendrix::server {

class HeldFacts {
 public:
  explicit HeldFacts(std::size_t max_bytes) : max_(max_bytes) {}
  HeldFacts(const HeldFacts&) = delete;
  HeldFacts& operator=(const HeldFacts&) = delete;

  // The value held under the key when it is one of type T (and then the most recently used),
  // else null.
  template <class T>
  std::shared_ptr<const T> Get(const std::string& key) {
    return std::static_pointer_cast<const T>(get(key, typeid(T)));
  }
  // Holds the value, with its estimated size in bytes (the key's counted too), replacing what
  // the key held; a value larger than a quarter of the bound is not held.
  template <class T>
  void Put(const std::string& key, T value, std::size_t bytes) {
    put(key, std::make_shared<const T>(std::move(value)), typeid(T), bytes);
  }
  // The estimated bytes of everything held, and the number of values.
  std::size_t Bytes();
  std::size_t Count();

 private:
  struct Item {
    std::string key;
    std::shared_ptr<const void> value;
    const std::type_info* type = nullptr;
    std::size_t bytes = 0;
  };
  using List = std::list<Item>;

  std::shared_ptr<const void> get(const std::string& key, const std::type_info& type);
  void put(const std::string& key, std::shared_ptr<const void> value, const std::type_info& type,
           std::size_t bytes);

  const std::size_t max_;
  std::mutex mu_;
  List lru_;                                              // Front: most recently used. Guarded.
  std::unordered_map<std::string, List::iterator> keys_;  // Guarded.
  std::size_t bytes_ = 0;                                 // Guarded.
};

}  // namespace wendrix::server
