#pragma once

// Counts the heap blocks and bytes handed out while a scope asks for it, for tests that bound
// what a call may allocate: the bytes allocated in all bound the peak from above. Sanitizer
// builds also follow the peak of live bytes, for work that allocates and frees as it goes. Malloc itself
// is counted (Eigen and C libraries take their storage from it): through the sanitizer's
// allocation hooks in sanitizer builds, else by a malloc of the test executable that forwards
// to the C library's. Include this header in exactly one source file of a test executable.

#include <atomic>
#include <cstddef>

namespace heap_allocation_test {

inline std::atomic<bool> counting{false};
inline std::atomic<long> blockCount{0};
inline std::atomic<unsigned long long> byteCount{0};
// The most bytes live at once while counting (sanitizer builds only: their allocator knows).
inline std::atomic<unsigned long long> peakLiveBytes{0};

inline void noteAllocation(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) {
    blockCount.fetch_add(1, std::memory_order_relaxed);
    byteCount.fetch_add(size, std::memory_order_relaxed);
  }
}

}  // namespace heap_allocation_test

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_ALLOCATION_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HEAP_ALLOCATION_TEST_SANITIZED 1
#endif
#endif

#ifdef HEAP_ALLOCATION_TEST_SANITIZED
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, std::size_t), void (*freeHook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
namespace heap_allocation_test {
inline constexpr bool kPeakKnown = true;
inline unsigned long long liveBytes() { return __sanitizer_get_current_allocated_bytes(); }
inline void mallocHook(const volatile void* /*pointer*/, std::size_t size) {
  noteAllocation(size);
  if (counting.load(std::memory_order_relaxed)) {
    const unsigned long long live = liveBytes();
    unsigned long long peak = peakLiveBytes.load(std::memory_order_relaxed);
    while (live > peak && !peakLiveBytes.compare_exchange_weak(peak, live)) {
    }
  }
}
inline void freeHook(const volatile void* /*pointer*/) {}
// True once the counter is in place.
inline bool installCounter() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook) != 0;
  return installed;
}
}  // namespace heap_allocation_test
#else
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* malloc(std::size_t size) {
  heap_allocation_test::noteAllocation(size);
  return __libc_malloc(size);
}
namespace heap_allocation_test {
inline constexpr bool kPeakKnown = false;
inline unsigned long long liveBytes() { return 0; }
inline bool installCounter() { return true; }
}  // namespace heap_allocation_test
#endif

namespace heap_allocation_test {

// Counts the allocations of its scope (on every thread).
class AllocationScope {
 public:
  AllocationScope() : baseline_(liveBytes()) {
    blockCount = 0;
    byteCount = 0;
    peakLiveBytes = baseline_;
    counting = true;
  }
  ~AllocationScope() { counting = false; }
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;
  long count() const { return blockCount.load(); }
  unsigned long long bytes() const { return byteCount.load(); }
  // The most bytes live at once beyond those live when the scope began; 0 where unknown
  // (kPeakKnown false).
  unsigned long long peakBytes() const {
    const unsigned long long peak = peakLiveBytes.load();
    return peak > baseline_ ? peak - baseline_ : 0;
  }

 private:
  unsigned long long baseline_;
};

}  // namespace heap_allocation_test
