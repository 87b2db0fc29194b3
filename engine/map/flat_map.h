#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmar {

// A map kept as one vector of (key, value) pairs sorted by key (operator<): it iterates in the
// order of a std::map over the same keys and finds by binary search, but walks contiguous
// memory. A key above every held key is appended in constant time; inserting or erasing
// elsewhere moves the later entries, which invalidates iterators and references into the map
// (a std::map would keep them). Batches go through assignSorted and eraseSorted, one pass each.
template <class K, class V>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using size_type = std::size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator cbegin() const { return entries_.cbegin(); }
  const_iterator cend() const { return entries_.cend(); }
  bool empty() const { return entries_.empty(); }
  size_type size() const { return entries_.size(); }
  void clear() { entries_.clear(); }
  void reserve(size_type count) { entries_.reserve(count); }

  iterator lower_bound(const K& key) { return begin() + lowerIndex(key); }
  const_iterator lower_bound(const K& key) const { return begin() + lowerIndex(key); }
  iterator find(const K& key) {
    const iterator entry = lower_bound(key);
    return entry != end() && !(key < entry->first) ? entry : end();
  }
  const_iterator find(const K& key) const {
    const const_iterator entry = lower_bound(key);
    return entry != end() && !(key < entry->first) ? entry : end();
  }
  bool contains(const K& key) const { return find(key) != end(); }
  size_type count(const K& key) const { return contains(key) ? 1 : 0; }

  // Throws std::out_of_range for an absent key, as std::map::at does.
  V& at(const K& key) {
    const iterator entry = find(key);
    if (entry == end()) throw std::out_of_range("map::at");
    return entry->second;
  }
  const V& at(const K& key) const {
    const const_iterator entry = find(key);
    if (entry == end()) throw std::out_of_range("map::at");
    return entry->second;
  }

  V& operator[](const K& key) {
    const iterator entry = lower_bound(key);
    if (entry != end() && !(key < entry->first)) return entry->second;
    return entries_.emplace(entry, key, V())->second;
  }

  // Inserts (key, value) unless the key is held; the held entry is kept, as std::map::emplace.
  std::pair<iterator, bool> emplace(K key, V value) {
    const iterator entry = lower_bound(key);
    if (entry != end() && !(key < entry->first)) return {entry, false};
    return {entries_.emplace(entry, std::move(key), std::move(value)), true};
  }
  std::pair<iterator, bool> insert_or_assign(const K& key, V value) {
    const iterator entry = lower_bound(key);
    if (entry != end() && !(key < entry->first)) {
      entry->second = std::move(value);
      return {entry, false};
    }
    return {entries_.emplace(entry, key, std::move(value)), true};
  }

  size_type erase(const K& key) {
    const iterator entry = find(key);
    if (entry == end()) return 0;
    entries_.erase(entry);
    return 1;
  }
  iterator erase(const_iterator position) { return entries_.erase(position); }

  // Sets each listed (key, value), sorted by key without repeats: held keys take the new
  // value, the others are merged in. One pass, whatever the positions.
  void assignSorted(std::vector<value_type>&& sorted) {
    if (sorted.empty()) return;
    const size_type held = entries_.size();
    std::size_t next = lowerIndex(sorted.front().first);
    for (value_type& entry : sorted) {
      while (next < held && entries_[next].first < entry.first) ++next;
      if (next < held && !(entry.first < entries_[next].first)) {
        entries_[next].second = std::move(entry.second);
      } else {
        entries_.push_back(std::move(entry));
      }
    }
    if (entries_.size() == held) return;
    const auto middle = entries_.begin() + static_cast<std::ptrdiff_t>(held);
    if (held > 0 && middle->first < (middle - 1)->first) {
      std::inplace_merge(entries_.begin(), middle, entries_.end(), byKey);
    }
  }

  // Erases the listed keys, sorted as this map orders them; absent ones are skipped. One pass
  // from the first listed key. Returns the count erased.
  size_type eraseSorted(const std::vector<K>& sorted) {
    if (sorted.empty()) return 0;
    iterator write = lower_bound(sorted.front());
    auto key = sorted.begin();
    for (iterator read = write; read != end(); ++read) {
      while (key != sorted.end() && *key < read->first) ++key;
      if (key == sorted.end()) {
        write = write == read ? end() : std::move(read, end(), write);
        break;
      }
      if (!(read->first < *key)) continue;  // listed: dropped
      if (write != read) *write = std::move(*read);
      ++write;
    }
    const auto erased = static_cast<size_type>(end() - write);
    entries_.erase(write, end());
    return erased;
  }

 private:
  static bool byKey(const value_type& a, const value_type& b) { return a.first < b.first; }
  std::size_t lowerIndex(const K& key) const {
    // Keys above every held one (new content is made last) are the common case.
    if (entries_.empty() || entries_.back().first < key) return entries_.size();
    const auto entry = std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [](const value_type& held, const K& wanted) { return held.first < wanted; });
    return static_cast<std::size_t>(entry - entries_.begin());
  }

  std::vector<value_type> entries_;
};

}  // namespace velmar
