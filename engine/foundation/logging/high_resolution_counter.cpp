/*
 * Reads the monotonic clock as a count of nanoseconds with its frequency, and converts such counts
 * to nanoseconds for callers that need a plain time.
 */
#include "engine/foundation/logging/high_resolution_counter.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace velmar {

namespace {
constexpr int64_t kNanosecondsPerSecond = 1000000000;
}  // namespace

HighResolutionCounter readHighResolutionCounter() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return {static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec,
          kNanosecondsPerSecond};
}

int64_t counterToNanoseconds(int64_t count, int64_t frequency) {
  // Whole seconds and the remainder are scaled separately: count 7 at frequency 2 gives 3 s plus 1
  // x 1e9 / 2, or 3500000000. The frequency must not be 0.
  return (count / frequency) * kNanosecondsPerSecond +
         ((count % frequency) * kNanosecondsPerSecond) / frequency;
}

int64_t highResolutionNanoseconds() {
  const HighResolutionCounter counter = readHighResolutionCounter();
  return counterToNanoseconds(counter.count, counter.frequency);
}

int64_t currentThreadId() { return static_cast<int64_t>(syscall(SYS_gettid)); }

}  // namespace velmar
