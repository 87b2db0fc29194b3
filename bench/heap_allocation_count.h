#pragma once

// Counts heap allocations by replacing the global operator new and delete of the benchmark
// binary: include this header in exactly one source file of a binary.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace bench_allocations {

inline thread_local long threadCount = 0;
inline std::atomic<long long> processCount{0};

}  // namespace bench_allocations

// Allocations made so far by the calling thread.
inline long threadHeapAllocations() { return bench_allocations::threadCount; }
// Allocations made so far by every thread of the process.
inline long long processHeapAllocations() { return bench_allocations::processCount.load(); }

// The replacements are a matched pair (malloc and free); GCC warns about free after it inlines
// the replaced delete into code whose new it still takes for the built-in one. Kept out of line
// so that the compiler never pairs an inlined free with a new expression.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

__attribute__((noinline)) void* operator new(std::size_t size) {
  ++bench_allocations::threadCount;
  bench_allocations::processCount.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
