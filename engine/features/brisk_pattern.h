#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace briskyBusiness {

// Storage for the pattern's large table: aligned to 2 MB and, on Linux, offered to the kernel
// for huge pages, so that filling the table takes one page fault per 2 MB instead of one per
// 4 KB (most of the table's build time where page faults are costly). Elsewhere, or where the
// kernel declines, the pages are ordinary.
void* allocatePatternTable(std::size_t bytes);
void freePatternTable(void* table) noexcept;

template <class T>
struct PatternTableAllocator {
  using value_type = T;
  PatternTableAllocator() = default;
  template <class U>
  PatternTableAllocator(const PatternTableAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocatePatternTable(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { freePatternTable(p); }
  template <class U>
  bool operator==(const PatternTableAllocator<U>&) const noexcept {
    return true;
  }
};

// The BRISK sampling pattern of one pattern scale: 60 points on five rings, pre-rotated to
// 512 orientations and pre-scaled to 48 sizes, plus the short pairs (descriptor bits) and
// long pairs (orientation) taken from the unrotated, unscaled pattern. About 17.7 MB at
// pattern scale 1, so one table per scale value is shared by the extractors that use it
// (forScale) and freed after the last of them. Immutable once built; safe to read from any
// thread.
struct BriskPattern {
  static constexpr int kScales = 48;
  static constexpr int kRotations = 512;
  static constexpr int kMaxPoints = 64;  // per-scale rows of the vector tables, zero-padded

  struct PatternPoint {
    float x;  // offset from the key point, pixels
    float y;
    float sigma;  // half side of the smoothing box
  };
  struct ShortPair {
    uint32_t i;  // i > j, point indices
    uint32_t j;
  };
  struct LongPair {
    uint32_t i;
    uint32_t j;
    int32_t weightedDx;  // dx / d^2, times 2048
    int32_t weightedDy;
  };

  // Constants of a point's smoothing box, the same for every rotation: the weight of a fully
  // covered pixel and the normaliser, with an exact reciprocal for the final division.
  struct BoxWeights {
    int32_t scaling;   // int(2^22 / area), area = float(4 sigma^2)
    int32_t scaling2;  // int(float(scaling) * area / 1024)
    uint64_t reciprocal;
    uint32_t shift;
    // n / scaling2 for 0 <= n < 2^31, exactly (multiply-high by a rounded-up reciprocal).
    int32_t divide(int32_t n) const {
      return static_cast<int32_t>((static_cast<uint64_t>(n) * reciprocal) >> shift);
    }
  };

  // Four long pairs (first + l, fixed), l = 0..3, for the SSE2 gradient: each weight is
  // packed as the 16-bit pair (w, 16 w), so that _mm_madd_epi16 with the difference of the
  // split values (v & 15, v >> 4) gives (v_i - v_j) * w exactly. Lanes that are not long
  // pairs weigh 0.
  struct LongPairBlock {
    uint32_t fixed;  // j of every lane
    uint32_t first;  // i of lane 0
    int32_t packedDx[4];
    int32_t packedDy[4];
  };

  // Up to four short pairs (i, firstJ + l) whose bits follow each other inside one 64-bit
  // descriptor word, for the SSE2 bit packing.
  struct ShortPairRun {
    uint8_t i;
    uint8_t firstJ;
    uint8_t laneMask;  // (1 << pair count) - 1
    uint8_t shift;     // bit of the first pair within its word
  };

  // Builds the tables for patternScale (finite and > 0, else std::invalid_argument).
  explicit BriskPattern(float patternScale);

  // The shared table of a pattern scale: the one its current holders use, or a new one when
  // it has none (the table lives as long as its last holder). Thread-safe.
  static std::shared_ptr<const BriskPattern> forScale(float patternScale);

  const BoxWeights& boxWeights(uint32_t scale, uint32_t index) const {
    return sampleWeights[static_cast<std::size_t>(scale) * pointCount + index];
  }
  const PatternPoint& point(uint32_t scale, uint32_t rotation, uint32_t index) const {
    return patternPoints[(static_cast<std::size_t>(scale) * kRotations + rotation) * pointCount +
                         index];
  }

  float patternScale;
  // [scale index][rotation index][point index]
  std::vector<PatternPoint, PatternTableAllocator<PatternPoint>> patternPoints;
  uint32_t pointCount = 0;
  std::array<float, kScales> scaleList{};    // magnification per scale index
  std::array<uint32_t, kScales> sizeList{};  // border margin per scale index, pixels
  int32_t descriptorBytes = 0;
  float dMax = 0.0f;                      // short-pair distance limit
  float dMin = 0.0f;                      // long-pair distance threshold
  std::vector<BoxWeights> sampleWeights;  // [scale index][point index]
  // sigma and float(scaling) per [scale index][point index < kMaxPoints], for the vector
  // sampler.
  std::vector<float> boxSigmas;
  std::vector<float> boxScalings;
  std::vector<ShortPair> shortPairs;  // in descriptor bit order
  std::vector<LongPair> longPairs;
  // All long pairs grouped by j in runs of four i (empty when a weight needs more than 16
  // bits once multiplied by 16; the gradient then takes the scalar form).
  std::vector<LongPairBlock> longPairBlocks;
  std::vector<ShortPairRun> shortPairRuns;  // all short pairs, in bit order
  // Runs shortPairRunStarts[w] .. shortPairRunStarts[w + 1] - 1 fill word w of the descriptor.
  std::vector<uint32_t> shortPairRunStarts;

 private:
  void buildLongPairBlocks();
  void buildShortPairRuns();
};

}  // namespace briskyBusiness
