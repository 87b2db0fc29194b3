#include "engine/foundation/compute/buffer_pool.h"

#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace cmp {

namespace {

// The free lists by capacity. Created on first use and never destroyed, so that buffers
// released during process exit (by pool tasks or static objects) still find it.
struct BufferPoolState {
  std::mutex mutex;  // bufferPoolMutex: guards freeLists
  std::unordered_map<std::size_t, std::shared_ptr<std::list<void*>>> freeLists;
};

BufferPoolState& bufferPool() {
  static BufferPoolState* const state = new BufferPoolState();
  return *state;
}

}  // namespace

std::size_t pooledCapacity(std::size_t byteCount) {
  std::size_t smeared = byteCount / 1024;
  for (unsigned shift = 1; shift < sizeof(std::size_t) * 8; shift <<= 1) {
    smeared |= smeared >> shift;
  }
  return (smeared + 1) * 1024;
}

void* acquirePooledBlock(std::size_t capacity) {
  BufferPoolState& pool = bufferPool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    const auto entry = pool.freeLists.find(capacity);
    if (entry != pool.freeLists.end() && !entry->second->empty()) {
      void* block = entry->second->front();
      entry->second->pop_front();
      return block;
    }
  }
  void* block = std::malloc(capacity);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void releasePooledBlock(void* block, std::size_t capacity) {
  if (block == nullptr) return;
  BufferPoolState& pool = bufferPool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  std::shared_ptr<std::list<void*>>& list = pool.freeLists[capacity];
  if (!list) list = std::make_shared<std::list<void*>>();
  list->push_back(block);
}

void freePooledBlocks() {
  BufferPoolState& pool = bufferPool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  for (auto& entry : pool.freeLists) {
    for (void* block : *entry.second) std::free(block);
  }
  pool.freeLists.clear();
}

std::size_t pooledFreeBlockCount(std::size_t capacity) {
  BufferPoolState& pool = bufferPool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  const auto entry = pool.freeLists.find(capacity);
  return entry == pool.freeLists.end() ? 0 : entry->second->size();
}

}  // namespace cmp
