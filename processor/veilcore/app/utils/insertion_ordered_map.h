// A small map that iterates in insertion order; replacing a value keeps its key's place.
// Meant for the engine's per-track and per-identity tables, which hold tens of entries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace veilcore {

template <typename Key, typename Value>
class InsertionOrderedMap {
 public:
  using value_type = std::pair<Key, Value>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }

  iterator find(const Key& key) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const value_type& e) { return e.first == key; });
  }
  const_iterator find(const Key& key) const {
    return std::find_if(entries_.begin(), entries_.end(), [&](const value_type& e) { return e.first == key; });
  }
  bool contains(const Key& key) const { return find(key) != end(); }

  // A new key goes to the end; a known one takes the value where it is.
  void insert_or_assign(const Key& key, Value value) {
    if (auto it = find(key); it != end()) {
      it->second = std::move(value);
    } else {
      entries_.emplace_back(key, std::move(value));
    }
  }

  // Removes the key's entry; false when there was none.
  bool erase(const Key& key) {
    const auto it = find(key);
    if (it == end()) return false;
    entries_.erase(it);
    return true;
  }

 private:
  std::vector<value_type> entries_;
};

}  // namespace veilcore
