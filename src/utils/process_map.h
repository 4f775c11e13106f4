// This process's objects by key, made on first use. A forked child starts with an empty map: the
// parent's entries (which may hold its workers, descriptors and locks taken by threads the child
// does not have) are left untouched and never destroyed, so a fork may also come while static
// destructors run.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/fork.h"

namespace qz::fork {

// Not synchronised: its users hold a lock of their own (held across forks) or the interpreter lock.
// Trivially destructible, so it may be a plain static.
template <class Key, class Value, class Map = std::unordered_map<Key, Value>>
class ProcessMap {
 public:
  // The key's entry, or null.
  Value* find(const Key& key) {
    Entries& e = entries();
    if (e.last_key && *e.last_key == key) return e.last;
    auto it = e.map.find(key);
    if (it == e.map.end()) return nullptr;
    e.last_key = key;
    e.last = &it->second;
    return e.last;
  }

  // The key's entry; when it has none, the entries for which `stale(key, value)` holds go first (a new
  // key is when the map is looked over), then `make()` makes it. Nothing is added when make throws.
  template <class Stale, class Make>
  Value& find_or_make(const Key& key, Stale&& stale, Make&& make) {
    if (Value* v = find(key)) return *v;
    sweep(stale);
    Value made = make();
    Entries& e = entries();
    e.last_key = key;
    e.last = &e.map.insert_or_assign(key, std::move(made)).first->second;
    return *e.last;
  }

  // Removes the entries for which `stale(key, value)` holds. `stale` may do what it likes, this map
  // included: it is asked about a copy of the entries taken first.
  template <class Stale>
  void sweep(Stale&& stale) {
    std::vector<std::pair<Key, Value>> all;
    {
      Entries& e = entries();
      all.assign(e.map.begin(), e.map.end());
    }
    for (auto& [key, value] : all)
      if (stale(key, value)) erase(key);
  }

  void erase(const Key& key) {
    Entries& e = entries();
    e.last_key.reset();
    e.map.erase(key);
  }

 private:
  struct Entries {
    Map map;
    std::optional<Key> last_key;  // the last key looked up, which is most often the next one
    Value* last = nullptr;
  };

  Entries& entries() {
    if (!entries_ || generation_ != generation()) {
      entries_ = new Entries();
      generation_ = generation();
    }
    return *entries_;
  }

  Entries* entries_ = nullptr;  // of the process `generation_`
  std::uint64_t generation_ = 0;
};

}  // namespace qz::fork
