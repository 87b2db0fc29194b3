#include "engine/foundation/compute/buffer_pool.h"

#include <emmintrin.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

namespace cmp {

namespace {

// A lock for critical sections of a few instructions: one atomic exchange to take it and a
// plain store to give it back (std::mutex costs two atomic operations per lock and unlock).
// A waiter spins with pause and yields its time slice while the holder is descheduled.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; held_.exchange(true, std::memory_order_acquire); ++spins) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins < 64) {
          _mm_pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// First-in first-out list of free blocks in a ring that doubles when full, so that steady
// reuse moves no memory and allocates nothing; the blocks themselves are never written.
class FreeList {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  void* popFront() {
    void* block = slots_[head_];
    head_ = (head_ + 1) & (room_ - 1);
    --count_;
    return block;
  }

  void pushBack(void* block) {
    if (count_ == room_) grow();
    slots_[(head_ + count_) & (room_ - 1)] = block;
    ++count_;
  }

  // Frees every block in the list and empties it (the ring's room is kept).
  void freeBlocks() {
    while (!empty()) std::free(popFront());
    head_ = 0;
  }

 private:
  void grow() {
    const std::size_t room = room_ == 0 ? 8 : 2 * room_;
    void** slots = static_cast<void**>(std::malloc(room * sizeof(void*)));
    if (slots == nullptr) throw std::bad_alloc();
    for (std::size_t i = 0; i < count_; ++i) slots[i] = slots_[(head_ + i) & (room_ - 1)];
    std::free(slots_);
    slots_ = slots;
    room_ = room;
    head_ = 0;
  }

  void** slots_ = nullptr;
  std::size_t room_ = 0;  // a power of two, or 0
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Capacities from pooledCapacity are powers of two from 1024 on: their lists sit in a table
// indexed by the exponent. Any other capacity (only reachable through the raw block calls)
// gets a list in a map.
constexpr unsigned kSmallestExponent = 10;
constexpr unsigned kClassCount = sizeof(std::size_t) * 8 - kSmallestExponent;

inline bool isPowerOfTwoClass(std::size_t capacity) {
  return capacity >= (std::size_t{1} << kSmallestExponent) && (capacity & (capacity - 1)) == 0;
}

// The free lists by capacity. Constant-initialised and never destroyed (every member is
// trivially destructible), so that buffers made or released during static initialisation or
// process exit (by pool tasks or static objects) still find it.
struct BufferPoolState {
  alignas(64) SpinLock bufferPoolLock;  // guards classes and otherCapacities
  FreeList classes[kClassCount];
  std::unordered_map<std::size_t, FreeList>* otherCapacities = nullptr;  // made on first use

  // The list of a capacity; created for an unusual capacity only when `create`.
  FreeList* list(std::size_t capacity, bool create) {
    if (isPowerOfTwoClass(capacity)) {
      return &classes[__builtin_ctzll(capacity) - kSmallestExponent];
    }
    if (otherCapacities == nullptr) {
      if (!create) return nullptr;
      otherCapacities = new std::unordered_map<std::size_t, FreeList>();
    }
    if (create) return &(*otherCapacities)[capacity];
    const auto entry = otherCapacities->find(capacity);
    return entry == otherCapacities->end() ? nullptr : &entry->second;
  }
};

constinit BufferPoolState bufferPool;

}  // namespace

void* acquirePooledBlock(std::size_t capacity) {
  BufferPoolState& pool = bufferPool;
  {
    std::lock_guard<SpinLock> lock(pool.bufferPoolLock);
    FreeList* list = pool.list(capacity, false);
    if (list != nullptr && !list->empty()) return list->popFront();
  }
  void* block = std::malloc(capacity);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void releasePooledBlock(void* block, std::size_t capacity) {
  if (block == nullptr) return;
  BufferPoolState& pool = bufferPool;
  std::lock_guard<SpinLock> lock(pool.bufferPoolLock);
  pool.list(capacity, true)->pushBack(block);
}

void freePooledBlocks() {
  BufferPoolState& pool = bufferPool;
  std::lock_guard<SpinLock> lock(pool.bufferPoolLock);
  for (FreeList& list : pool.classes) list.freeBlocks();
  if (pool.otherCapacities != nullptr) {
    for (auto& entry : *pool.otherCapacities) entry.second.freeBlocks();
  }
}

std::size_t pooledFreeBlockCount(std::size_t capacity) {
  BufferPoolState& pool = bufferPool;
  std::lock_guard<SpinLock> lock(pool.bufferPoolLock);
  const FreeList* list = pool.list(capacity, false);
  return list == nullptr ? 0 : list->size();
}

}  // namespace cmp
