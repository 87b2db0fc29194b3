#pragma once

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace velmar {

// Block address -> block index, in one flat open-addressing array (linear probing, at most
// half full), so registering a block costs no allocation of its own. Null is never a key.
class BlockIndexTable {
 public:
  // The index stored for `key`, or -1.
  int32_t find(const float* key) const {
    if (key == nullptr || slots_.empty()) return -1;
    for (std::size_t i = slotOf(key);; i = (i + 1) & mask()) {
      if (slots_[i].key == key) return slots_[i].index;
      if (slots_[i].key == nullptr) return -1;
    }
  }

  // The index stored for `key`; throws std::out_of_range when there is none.
  int32_t at(const float* key) const {
    const int32_t index = find(key);
    if (index < 0) throw std::out_of_range("BlockIndexTable::at: unknown block");
    return index;
  }

  // Stores key -> index unless the key is known; returns the index stored for `key`.
  int32_t insert(const float* key, int32_t index) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    std::size_t i = slotOf(key);
    for (; slots_[i].key != nullptr; i = (i + 1) & mask()) {
      if (slots_[i].key == key) return slots_[i].index;
    }
    slots_[i] = {key, index};
    ++size_;
    return index;
  }

  // Replaces every stored index i by newIndexOf[i].
  void remap(const std::vector<int32_t>& newIndexOf) {
    for (Slot& slot : slots_) {
      if (slot.key != nullptr) slot.index = newIndexOf[static_cast<std::size_t>(slot.index)];
    }
  }

  // Room for `count` keys without growing.
  void reserve(std::size_t count) {
    if (2 * count > slots_.size()) rehash(std::bit_ceil(2 * count));
  }

  void clear() {
    slots_.clear();
    size_ = 0;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    const float* key = nullptr;
    int32_t index = -1;
  };

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t slotOf(const float* key) const {
    // Fibonacci hashing of the address; the low bits of float addresses carry nothing.
    const auto bits = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(key)) >> 2;
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & mask();
  }
  void grow() { rehash(slots_.empty() ? 64 : 2 * slots_.size()); }
  void rehash(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.key == nullptr) continue;
      std::size_t i = slotOf(slot.key);
      while (slots_[i].key != nullptr) i = (i + 1) & mask();
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::size_t size_ = 0;
};

}  // namespace velmar
