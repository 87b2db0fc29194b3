#pragma once

#include <cstdint>

namespace velmar {

// The platform's high-resolution counter (CLOCK_MONOTONIC) and its conversion to
// nanoseconds. Log timestamps and profiling timers read time only through these.
struct HighResolutionCounter {
  int64_t count = 0;      // counter ticks
  int64_t frequency = 1;  // ticks per second
};

// Reads the counter now; any thread.
HighResolutionCounter readHighResolutionCounter();

// (c / f) x 1e9 + ((c mod f) x 1e9) / f in signed 64-bit arithmetic, so that large counts
// do not overflow the product.
int64_t counterToNanoseconds(int64_t count, int64_t frequency);

// Nanoseconds of the high-resolution counter now.
int64_t highResolutionNanoseconds();

// The operating system's numeric identifier of the calling thread.
int64_t currentThreadId();

}  // namespace velmar
