#pragma once

#include <cstdint>
#include <vector>

#include "engine/features/hamming_distance.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/match_filtering.h"

namespace velmar {

// Hamming distances of 256-bit (32-byte) and 512-bit (64-byte) descriptor rows: the
// engine's one popcount path with the width fixed, so the word loop unrolls.
inline uint32_t hammingDistance256(const unsigned char* a, const unsigned char* b) {
  return static_cast<uint32_t>(hammingDistance(a, b, 32));
}
inline uint32_t hammingDistance512(const unsigned char* a, const unsigned char* b) {
  return static_cast<uint32_t>(hammingDistance(a, b, 64));
}

// Exhaustive k-nearest search of binary descriptors, the matcher of the candidate
// verifications. Every query row of `query` gets k records (nearest first), each starting
// at {-1, -1, largest finite float, largest finite float}; a train row replaces a record
// only when strictly nearer, so ties keep the earlier train row. Sets queryIndex, trainIndex
// and distance; ratio stays for the caller. `out` is replaced (one list per query row, in
// query order) and its lists are reused, so a caller that keeps `out` across frames does not
// allocate. Only one-channel layers of 32- or 64-byte rows are measured: another width, or a
// train layer whose width differs from the query's, gives false and an empty `out`; a train
// layer without rows leaves every record at its start value. k < 1 counts as 1.
bool matchTwoNearest(const Layer<unsigned char>& query, const Layer<unsigned char>& train,
                     std::vector<std::vector<PointMatch>>& out, int k = 2);

}  // namespace velmar
