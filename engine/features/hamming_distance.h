#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace velmar {

// Hamming distance of two binary descriptors (the number of differing bits), the metric of
// every binary-descriptor matcher. The inline form counts 64-bit words with std::popcount,
// which the build's x86-64-v2 baseline turns into the POPCNT instruction; its portable twin
// counts with shifts and masks only and gives the same value for every input. Plain functions
// on raw bytes: any alignment, any length (0 gives 0).

inline int hammingDistance(const unsigned char* a, const unsigned char* b, int bytes) {
  int distance = 0;
  int i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    distance += std::popcount(x ^ y);
  }
  for (; i < bytes; ++i) distance += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return distance;
}

// The same count by the parallel bit-sum (pairs, nibbles, bytes, then one multiply).
int hammingDistancePortable(const unsigned char* a, const unsigned char* b, int bytes);

}  // namespace velmar
