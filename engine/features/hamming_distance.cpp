#include "engine/features/hamming_distance.h"

namespace velmar {

namespace {

// Compiled without the popcount instruction, which the compiler would otherwise substitute for
// the bit-sum idiom: this is the code a target without it runs.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VELMAR_WITHOUT_POPCNT __attribute__((target("no-popcnt")))
#else
#define VELMAR_WITHOUT_POPCNT
#endif

VELMAR_WITHOUT_POPCNT int bitCount(std::uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<int>((v * 0x0101010101010101ULL) >> 56);
}

}  // namespace

VELMAR_WITHOUT_POPCNT int hammingDistancePortable(const unsigned char* a, const unsigned char* b,
                                                  int bytes) {
  int distance = 0;
  int i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    distance += bitCount(x ^ y);
  }
  for (; i < bytes; ++i) distance += bitCount(static_cast<std::uint64_t>(a[i] ^ b[i]));
  return distance;
}

}  // namespace velmar
