/*
 * Computes the point, weight and pair tables of a sampling pattern and shares them between users
 * of the same scale. The constructor runs in dependent steps: ring radii and magnifications give
 * the rotated points, the points give the box weights, and the points of scale index 0 and
 * rotation 0 give the pairs. The pairs are then regrouped into blocks and runs of up to four lanes
 * for the vector code. Callers of forScale get an existing table while someone holds it, and
 * otherwise wait while one is built under a lock.
 */
#include "engine/features/brisk_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace briskyBusiness {

namespace {

// The counts add up to 60 points, which must stay within kMaxPoints because the padded tables have
// rows of that length.
constexpr int kRings = 5;
constexpr double kRadii[kRings] = {0.0, 2.9, 4.9, 7.4, 10.8};
constexpr int kRingCounts[kRings] = {1, 10, 14, 15, 20};
constexpr double kPi = 3.141592653589793;

// log2(20) in single precision, the span of the 48 scale steps.
float log2Range() {
  static const float range = static_cast<float>(std::log(20.0) / std::log(2.0));
  return range;
}

// The box constants of one smoothing half-size, as the sampler defines them.
BriskPattern::BoxWeights boxWeightsFor(float sigma) {
  // Dividing a sum weighted by scaling by scaling2 leaves intensity x 1024. For sigma 0.5 the area
  // is 1, scaling 4194304 and scaling2 4096. An area above 2^22 truncates both to 0, hence the
  // floor of 1 on the divisor below.
  BriskPattern::BoxWeights w{};
  const float area = static_cast<float>(4.0 * sigma * sigma);
  w.scaling = static_cast<int32_t>(4194304 / area);
  w.scaling2 = static_cast<int32_t>(static_cast<float>(w.scaling) * area * 0.0009765625);
  // Granlund-Montgomery: with l = ceil(log2 d) and m = floor(2^(31 + l) / d) + 1,
  // (n * m) >> (31 + l) equals n / d for every 0 <= n < 2^31.
  const uint64_t d = static_cast<uint64_t>(std::max(1, w.scaling2));
  uint32_t l = 0;
  while ((uint64_t{1} << l) < d) ++l;
  // For d = 4096, l is 12, the shift 43 and the reciprocal 2^31 + 1. As 2^l < 2d, the reciprocal
  // stays near 2^32 at most, and its product with n < 2^31 fits 64 bits.
  w.shift = 31 + l;
  w.reciprocal = (uint64_t{1} << w.shift) / d + 1;
  return w;
}

#if defined(__linux__)
constexpr std::size_t kHugePage = std::size_t{1} << 21;
#endif

}  // namespace

// Rounds up to whole 2 MB units, and a request of 0 bytes still gets one. The 48 x 512 x 60 points
// of 12 bytes, 17694720 bytes, take nine units.
void* allocatePatternTable(std::size_t bytes) {
#if defined(__linux__)
  // aligned_alloc needs a multiple of the alignment.
  const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + kHugePage - 1) & ~(kHugePage - 1);
  // Rounding a size near the top of size_t wraps to a small number.
  if (rounded < bytes) throw std::bad_alloc();
  void* table = std::aligned_alloc(kHugePage, rounded);
  if (table == nullptr) throw std::bad_alloc();
  madvise(table, rounded, MADV_HUGEPAGE);  // advice only: ordinary pages when declined
  return table;
#else
  return ::operator new(bytes);
#endif
}

// Each branch must match the allocation call of the same platform above.
void freePatternTable(void* table) noexcept {
#if defined(__linux__)
  std::free(table);
#else
  ::operator delete(table);
#endif
}

BriskPattern::BriskPattern(float scale) : patternScale(scale) {
  if (!std::isfinite(scale) || scale <= 0.0f) {
    throw std::invalid_argument("BRISK pattern scale must be finite and positive");
  }
  float radii[kRings];
  for (int m = 0; m < kRings; ++m) {
    radii[m] = static_cast<float>(kRadii[m] * (0.85 * static_cast<double>(scale)));
  }
  dMax = static_cast<float>(5.85 * scale);
  dMin = static_cast<float>(8.2 * scale);

  pointCount = 0;
  for (int count : kRingCounts) pointCount += count;

  // Magnification k is 20^(k / 48), so it runs from 1 at index 0 to about 18.8 at index 47; 20
  // itself is not reached.
  const float step = log2Range() / static_cast<float>(kScales);
  for (int k = 0; k < kScales; ++k) {
    const float exponent = static_cast<float>(k) * step;
    scaleList[k] = static_cast<float>(std::pow(2.0, static_cast<double>(exponent)));
  }

  // The unit directions of every rotated point, the same for every scale: computed once
  // rather than once per scale.
  std::vector<double> directions(static_cast<std::size_t>(kRotations) * pointCount * 2);
  {
    double* direction = directions.data();
    for (int t = 0; t < kRotations; ++t) {
      const double theta = 2.0 * kPi * t / kRotations;
      for (int m = 0; m < kRings; ++m) {
        for (int n = 0; n < kRingCounts[m]; ++n) {
          const double alpha = 2.0 * kPi * n / kRingCounts[m] + theta;
          *direction++ = std::cos(alpha);
          *direction++ = std::sin(alpha);
        }
      }
    }
  }

  const float sigmaFactor = 1.3f;
  // Filled in order, without zeroing the 17.7 MB first.
  patternPoints.reserve(static_cast<std::size_t>(kScales) * kRotations * pointCount);
  for (int k = 0; k < kScales; ++k) {
    const float magnification = scaleList[k];
    const float smoothing = sigmaFactor * magnification;
    float ringRadius[kRings];
    float ringSigma[kRings];
    uint32_t border = 0;
    // sin(pi / count) x radius is half the distance between neighbours on a ring, so box size
    // follows point spacing; the centre point has no spacing and uses half the smoothing instead.
    // At pattern scale 1 and index 0 the outer ring has radius 9.18 and sigma about 1.87, so the
    // border is ceil(11.05) + 1 = 13.
    for (int m = 0; m < kRings; ++m) {
      ringRadius[m] = magnification * radii[m];
      ringSigma[m] =
          m == 0 ? 0.5f * smoothing
                 : static_cast<float>(std::sin(kPi / kRingCounts[m]) * smoothing * radii[m]);
      border = std::max(border, static_cast<uint32_t>(std::ceil(ringRadius[m] + ringSigma[m])) + 1);
    }
    sizeList[k] = border;
    // Restarts for each scale and must be read in the order it was written: rotation, ring, point.
    // point() relies on the same order for its index.
    const double* direction = directions.data();
    for (int t = 0; t < kRotations; ++t) {
      for (int m = 0; m < kRings; ++m) {
        const float radius = ringRadius[m];
        for (int n = 0; n < kRingCounts[m]; ++n) {
          patternPoints.push_back({static_cast<float>(direction[0] * radius),
                                   static_cast<float>(direction[1] * radius), ringSigma[m]});
          direction += 2;
        }
      }
    }
  }

  // Sigma does not depend on rotation, so rotation 0 stands for all of them.
  sampleWeights.resize(static_cast<std::size_t>(kScales) * pointCount);
  for (int k = 0; k < kScales; ++k) {
    for (uint32_t p = 0; p < pointCount; ++p) {
      sampleWeights[static_cast<std::size_t>(k) * pointCount + p] =
          boxWeightsFor(point(k, 0, p).sigma);
    }
  }

  boxSigmas.assign(static_cast<std::size_t>(kScales) * kMaxPoints, 0.0f);
  boxScalings.assign(boxSigmas.size(), 0.0f);
  for (int k = 0; k < kScales; ++k) {
    for (uint32_t p = 0; p < pointCount; ++p) {
      const std::size_t at = static_cast<std::size_t>(k) * kMaxPoints + p;
      boxSigmas[at] = point(k, 0, p).sigma;
      boxScalings[at] = static_cast<float>(boxWeights(k, p).scaling);
    }
  }

  // Pairs from the unrotated pattern of scale index 0.
  const float dMin2 = dMin * dMin, dMax2 = dMax * dMax;
  // Visits each unordered pair once, i rising and then j. This order fixes which descriptor bit a
  // short pair gets, so changing it changes the descriptors.
  for (uint32_t i = 1; i < pointCount; ++i) {
    const PatternPoint& pi = point(0, 0, i);
    for (uint32_t j = 0; j < i; ++j) {
      const PatternPoint& pj = point(0, 0, j);
      const float dx = pj.x - pi.x;
      const float dy = pj.y - pi.y;
      const float d2 = dy * dy + dx * dx;
      // Despite the names dMin is the larger limit: at scale 1, pairs between 5.85 and 8.2 apart
      // go into neither list.
      if (d2 > dMin2) {
        const float qx = dx / d2, qy = dy / d2;
        // The cast truncates toward zero after adding 0.5, so 3.7 becomes 4 but -3.7 becomes -3.
        longPairs.push_back({i, j, static_cast<int32_t>(qx * 2048.0 + 0.5),
                             static_cast<int32_t>(qy * 2048.0 + 0.5)});
      } else if (d2 < dMax2) {
        shortPairs.push_back({i, j});
      }
    }
  }
  buildLongPairBlocks();

  const uint32_t shortCount = static_cast<uint32_t>(shortPairs.size());
  // Rounds up to whole 16-byte units: 512 pairs take 64 bytes, 513 take 80. The run builder reads
  // this value, so it must be set first.
  descriptorBytes = static_cast<int32_t>((shortCount + 127) / 128 * 16);
  buildShortPairRuns();
}

// A weight is at most 2048 / distance, so below 250 at pattern scale 1. Smaller patterns can
// exceed 2047, and the block list then stays empty.
void BriskPattern::buildLongPairBlocks() {
  // The 16-bit products need |16 w| < 2^15; the split values fit for any v < 2^19.
  for (const LongPair& pair : longPairs) {
    if (std::abs(pair.weightedDx) > 2047 || std::abs(pair.weightedDy) > 2047) return;
  }
  // The unsigned casts stop a negative low half from spreading into the high half: w = -3 packs to
  // 0xFFD0FFFD.
  const auto pack = [](int32_t w) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(w)) |
                                (static_cast<uint32_t>(static_cast<uint16_t>(w * 16)) << 16));
  };
  std::vector<const LongPair*> byIndex(static_cast<std::size_t>(kMaxPoints) * kMaxPoints, nullptr);
  for (const LongPair& pair : longPairs) byIndex[pair.j * kMaxPoints + pair.i] = &pair;
  for (uint32_t j = 0; j < pointCount; ++j) {
    // A block starts at the first i that has a pair and covers four indices, gaps included: pairs
    // at i = 5, 7 and 9 give blocks from 5 and from 9. With 60 points the last lane is at most 62,
    // inside the padded rows.
    for (uint32_t i = 0; i < pointCount;) {
      if (byIndex[j * kMaxPoints + i] == nullptr) {
        ++i;
        continue;
      }
      LongPairBlock block{j, i, {}, {}};
      for (uint32_t l = 0; l < 4 && i + l < kMaxPoints; ++l) {
        if (const LongPair* pair = byIndex[j * kMaxPoints + i + l]) {
          block.packedDx[l] = pack(pair->weightedDx);
          block.packedDy[l] = pack(pair->weightedDy);
        }
      }
      longPairBlocks.push_back(block);
      i += 4;
    }
  }
}

void BriskPattern::buildShortPairRuns() {
  const std::size_t words = static_cast<std::size_t>(descriptorBytes) / 8;
  for (std::size_t w = 0; w < words; ++w) {
    shortPairRunStarts.push_back(static_cast<uint32_t>(shortPairRuns.size()));
    const std::size_t end = std::min(shortPairs.size(), 64 * (w + 1));
    // A run needs one i and consecutive j, and is cut at the word's end so its shifted mask stays
    // within 64 bits. Three pairs from b = 130 give mask 7 and shift 2. Words past the last pair
    // get no runs.
    for (std::size_t b = 64 * w; b < end;) {
      uint32_t count = 1;
      while (count < 4 && b + count < end && shortPairs[b + count].i == shortPairs[b].i &&
             shortPairs[b + count].j == shortPairs[b].j + count) {
        ++count;
      }
      shortPairRuns.push_back(
          {static_cast<uint8_t>(shortPairs[b].i), static_cast<uint8_t>(shortPairs[b].j),
           static_cast<uint8_t>((1u << count) - 1), static_cast<uint8_t>(b % 64)});
      b += count;
    }
  }
  // Closing entry, so that the last word's range also has an end.
  shortPairRunStarts.push_back(static_cast<uint32_t>(shortPairRuns.size()));
}

std::shared_ptr<const BriskPattern> BriskPattern::forScale(float patternScale) {
  // Tables of the scales in use, by the bits of the scale. Only weak references: the last
  // extractor of a scale frees its table; a later one builds it again.
  static std::mutex cacheMutex;  // guards cache and serialises construction
  static std::map<uint32_t, std::weak_ptr<const BriskPattern>> cache;
  uint32_t key;
  // Comparing bits gives the map a strict order even for NaN, which a float key would not.
  std::memcpy(&key, &patternScale, sizeof key);
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });
  if (const auto found = cache.find(key); found != cache.end()) {
    // Holders release their tables without taking this mutex, so the entry can expire after the
    // sweep above; lock() then returns null and a new table is built.
    if (std::shared_ptr<const BriskPattern> shared = found->second.lock()) return shared;
  }
  // Building under the lock makes a second caller of the same scale wait and share the result. If
  // the constructor throws, the cache has gained no entry.
  auto built = std::make_shared<const BriskPattern>(patternScale);
  cache[key] = built;
  return built;
}

}  // namespace briskyBusiness
