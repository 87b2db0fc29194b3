#pragma once

#include <bit>
#include <cstddef>
#include <stdexcept>

namespace cmp {

// Capacity of the pooled block that holds byteCount bytes: the smallest power of two
// greater than byteCount, and at least 1024 (0..1023 -> 1024, 1024 -> 2048,
// 307200 -> 524288). Powers of two let blocks of nearby sizes share one free list.
inline std::size_t pooledCapacity(std::size_t byteCount) {
  return std::size_t{1024} << std::bit_width(byteCount / 1024);
}

// Takes the oldest free block of the capacity, or allocates one (std::bad_alloc on
// failure). Any thread; serialised by the pool's lock.
void* acquirePooledBlock(std::size_t capacity);

// Appends a block to the back of its capacity's free list; blocks are not returned to the
// system while the pool lives.
void releasePooledBlock(void* block, std::size_t capacity);

// Frees every block held in the free lists (at engine teardown); blocks in use are kept by
// their holders and come back to fresh lists.
void freePooledBlocks();

// Free blocks held for one capacity.
std::size_t pooledFreeBlockCount(std::size_t capacity);

// Scratch memory for kernels from the process-wide free lists: a block of
// pooledCapacity(count * sizeof(T)) bytes, uninitialised (a reused block keeps what its
// last user wrote). Held by std::shared_ptr (std::make_shared); the block goes back to the
// pool when the Buffer is destroyed. The holder uses the block without a lock.
template <typename T>
class Buffer {
 public:
  explicit Buffer(int count) : capacity(pooledCapacity(byteCountOf(count))) {
    data = static_cast<T*>(acquirePooledBlock(capacity));
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (capacity != 0) releasePooledBlock(data, capacity);
  }

  T* data = nullptr;
  std::size_t capacity = 0;  // bytes

 private:
  static std::size_t byteCountOf(int count) {
    if (count < 0) throw std::invalid_argument("cmp::Buffer: negative element count");
    return static_cast<std::size_t>(count) * sizeof(T);
  }
};

}  // namespace cmp
