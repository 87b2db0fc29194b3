/*
 * Builds a two-level map of thin image edges from a key frame's gradients and finds, for projected
 * model points, the cheapest edge pixel nearby. build runs three steps in a fixed order: gradient
 * magnitude and direction at full size, thinning to ridges, then pooling into a coarse level.
 * searchEdges walks rings of growing radius around each point and writes the match into the point
 * itself. Throughout, a magnitude of 0 means that there is no edge at that pixel, and directions
 * are unit vectors wherever the magnitude is not 0.
 */
#include "engine/objecttracking/edge_pyramid.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmar {
namespace {

// Pixels closer than this to the border of level 0 are never written.
constexpr int32_t kBorder = 4;
constexpr float kCosPiOver8 = 0.9238795f;
constexpr float kCos20Degrees = 0.9396926f;

// Ring r holds the offsets whose distance from the centre, rounded down, is r: (2, 2) has squared
// length 8 and goes to ring 2, (3, 0) has 9 and goes to ring 3. No offset in ring r exceeds r in
// either coordinate, which the border test in searchEdges relies on.
std::vector<std::vector<std::array<int32_t, 2>>> makeRings() {
  std::vector<std::vector<std::array<int32_t, 2>>> rings(kEdgeSearchRingCount);
  const int32_t reach = kEdgeSearchRingCount - 1;
  for (int32_t dy = -reach; dy <= reach; ++dy) {
    for (int32_t dx = -reach; dx <= reach; ++dx) {
      const int32_t squared = dx * dx + dy * dy;
      // Integer square root: floor(sqrt(squared)) without rounding doubt.
      int32_t r = static_cast<int32_t>(std::sqrt(static_cast<double>(squared)));
      while (r * r > squared) --r;
      while ((r + 1) * (r + 1) <= squared) ++r;
      // The corners of the square lie beyond the last ring and are dropped.
      if (r < kEdgeSearchRingCount) rings[static_cast<std::size_t>(r)].push_back({dx, dy});
    }
  }
  return rings;
}

// Built at start-up, before any tracker runs.
const std::vector<std::vector<std::array<int32_t, 2>>> kRings = makeRings();

// All four layers must match, since the code indexes them with one shared offset; a level that has
// no data yet also fails and gets allocated.
bool sameSize(const EdgePyramidLevel& level, int32_t width, int32_t height) {
  const auto fits = [&](const auto& layer) {
    return layer.width == width && layer.height == height && layer.data != nullptr;
  };
  return fits(level.magnitude) && fits(level.directionX) && fits(level.directionY) &&
         fits(level.squaredMagnitude);
}

void computeGradients(const Layer<short>& gx, const Layer<short>& gy, float threshold,
                      EdgePyramidLevel& level) {
  const int32_t width = level.magnitude.width;
  const int32_t height = level.magnitude.height;
  // The squared threshold is cut to a whole number, as in thin, so both steps draw the line at the
  // same value: a threshold of 7.5 gives 56, not 56.25.
  const float t2 = static_cast<float>(static_cast<int32_t>(threshold * threshold));
  // The groups of four from kBorder: the last one may end up to three pixels past width - 5.
  const int32_t groups = (width - kBorder - kBorder + 3) / 4;
  // A width of 641 gives 159 groups and an end of 640, so the last column written is 639, still
  // inside the row. The max turns the negative count of a very narrow image into no groups.
  const int32_t end = kBorder + 4 * std::max(groups, 0);
  for (int32_t y = kBorder; y < height - kBorder; ++y) {
    const short* __restrict rowX = gx.row(y);
    const short* __restrict rowY = gy.row(y);
    int* __restrict squared = level.squaredMagnitude.row(y);
    float* __restrict magnitude = level.magnitude.row(y);
    float* __restrict directionX = level.directionX.row(y);
    float* __restrict directionY = level.directionY.row(y);
    int32_t i = kBorder;
#if defined(__SSE2__)
    // Four pixels at a time: gx^2 + gy^2 by one multiply-add of the interleaved pairs (it
    // wraps only for two gradients of -32768, saturated here); division and square root are
    // the correctly rounded ones of the scalar loop, so both give the same values.
    const __m128i zero = _mm_setzero_si128();
    const __m128i largest = _mm_set1_epi32(0x7fffffff);
    const __m128 limit = _mm_set1_ps(t2);
    for (; i < end; i += 4) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rowX + i));
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rowY + i));
      const __m128i pairs = _mm_unpacklo_epi16(a, b);
      __m128i s = _mm_madd_epi16(pairs, pairs);
      const __m128i wrapped = _mm_cmplt_epi32(s, zero);
      s = _mm_or_si128(_mm_andnot_si128(wrapped, s), _mm_and_si128(wrapped, largest));
      // The squared magnitude is stored even below the threshold, because thin compares neighbours
      // by it.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(squared + i), s);
      const __m128 sf = _mm_cvtepi32_ps(s);
      const __m128 edge = _mm_cmpgt_ps(sf, limit);
      const __m128 m = _mm_sqrt_ps(sf);
      // Lanes below the threshold divide by 1, which avoids 0 / 0 on flat pixels; the mask then
      // sets their results to 0.
      const __m128 safe = _mm_or_ps(_mm_and_ps(edge, m), _mm_andnot_ps(edge, _mm_set1_ps(1.0f)));
      // Pairing each 16-bit value with itself puts it in the upper half of a 32-bit lane, and the
      // arithmetic shift brings it down with its sign kept.
      const __m128 ax = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(a, a), 16));
      const __m128 by = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(b, b), 16));
      _mm_storeu_ps(magnitude + i, _mm_and_ps(edge, m));
      _mm_storeu_ps(directionX + i, _mm_and_ps(edge, _mm_div_ps(ax, safe)));
      _mm_storeu_ps(directionY + i, _mm_and_ps(edge, _mm_div_ps(by, safe)));
    }
#endif
    // Below the threshold all three are 0; gx^2 + gy^2 fits in 32 unsigned bits and is
    // saturated to the int range.
    for (; i < end; ++i) {
      const int32_t a = rowX[i];
      const int32_t b = rowY[i];
      const uint32_t wide = static_cast<uint32_t>(a * a) + static_cast<uint32_t>(b * b);
      const int32_t s = static_cast<int32_t>(std::min<uint32_t>(wide, 0x7fffffffu));
      squared[i] = s;
      const float sf = static_cast<float>(s);
      const bool edge = sf > t2;
      const float m = std::sqrt(sf);
      const float inverseSafe = edge ? m : 1.0f;
      magnitude[i] = edge ? m : 0.0f;
      directionX[i] = edge ? static_cast<float>(a) / inverseSafe : 0.0f;
      directionY[i] = edge ? static_cast<float>(b) / inverseSafe : 0.0f;
    }
  }
}

// Keeps a pixel that is a strict maximum across the edge and whose two along-edge
// neighbours are edge pixels turning by at most 20 degrees. Reads only the squared
// magnitudes and directions, so the order of the pixels does not matter.
void thin(EdgePyramidLevel& level, float threshold) {
  const int32_t width = level.magnitude.width;
  const int32_t height = level.magnitude.height;
  // The row loop below handles a pair of rows before it tests for the end, so an image without
  // interior rows has to leave here.
  if (height - kBorder <= kBorder) return;
  const int32_t t2 = static_cast<int32_t>(threshold * threshold);
  // One stride serves all four layers, which holds because setLevelSizes allocates them with the
  // same dimensions.
  const std::ptrdiff_t stride = level.squaredMagnitude.stride;
  const int* __restrict squared = level.squaredMagnitude.data;
  const float* __restrict directionX = level.directionX.data;
  const float* __restrict directionY = level.directionY.data;
  float* __restrict magnitude = level.magnitude.data;
  // Across-edge and along-edge neighbour offsets by direction class: mostly horizontal
  // gradient (left/right, above/below), mostly vertical (above/below, left/right), diagonal
  // with equal signs (above-left/below-right, above-right/below-left), diagonal otherwise.
  const std::ptrdiff_t acrossOffsets[4] = {-1, -stride, -stride - 1, -stride + 1};
  const std::ptrdiff_t alongOffsets[4] = {-stride, -1, -stride + 1, -stride - 1};
  const auto thinPixel = [&](std::ptrdiff_t c) {
    // Below the threshold (magnitude 0, direction 0) a pixel fails the continuity test anyway.
    if (magnitude[c] == 0.0f) return;
    const float dx = directionX[c];
    const float dy = directionY[c];
    // A gradient of (30, 40) has direction (0.6, 0.8): neither part reaches 0.924 and the signs
    // agree, so it is class 2 and is compared with its above-left and below-right neighbours.
    const int kind = std::fabs(dx) >= kCosPiOver8   ? 0
                     : std::fabs(dy) >= kCosPiOver8 ? 1
                     : (dx < 0.0f) == (dy < 0.0f)   ? 2
                                                    : 3;
    const std::ptrdiff_t across = acrossOffsets[kind];
    const std::ptrdiff_t p = c + alongOffsets[kind];
    const std::ptrdiff_t q = c - alongOffsets[kind];
    // The comparison across the edge is strict, so two equal neighbours on a plateau remove each
    // other. Directions are unit vectors, so the dot products below are cosines of the turning
    // angle, and a neighbour with the opposite gradient fails.
    const int sc = squared[c];
    // Non-short-circuit conjunction: every term is cheap and branches here mispredict.
    const bool keep = (squared[c + across] < sc) & (squared[c - across] < sc) &
                      (squared[p] > t2) & (squared[q] > t2) &
                      (dx * directionX[p] + dy * directionY[p] >= kCos20Degrees) &
                      (dx * directionX[q] + dy * directionY[q] >= kCos20Degrees);
    if (!keep) magnitude[c] = 0.0f;
  };
  // Rows go in pairs: at height 480 the last pair is 474 and 475. An odd height takes one row
  // more, 476 and 477 at 481, and the neighbour reads still stay inside the image.
  for (int32_t y = kBorder;; y += 2) {
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(y) * stride;
    for (int32_t x = kBorder; x < width - kBorder; x += 4) {
      for (int32_t i = x; i < x + 4; ++i) {
        thinPixel(row + i);
        thinPixel(row + stride + i);
      }
    }
    if (y + 1 >= height - 5) break;
  }
}

// Each coarse pixel takes the strongest edge of its block together with that pixel's own
// direction; averaging would blur directions and lose unit length. The coarse squaredMagnitude is
// not filled in, and searchEdges does not read it.
void pool(const EdgePyramidLevel& fine, EdgePyramidLevel& coarse) {
  const int32_t fineWidth = fine.magnitude.width;
  const int32_t fineHeight = fine.magnitude.height;
  const int32_t width = coarse.magnitude.width;
  const int32_t height = coarse.magnitude.height;
  if (width <= 0 || height <= 0) return;
  // The block side comes from the widths alone and is used for rows too: 640 over 160 gives blocks
  // of 4 by 4.
  const int32_t block = fineWidth / width;
  for (int32_t i = 0; i < height; ++i) {
    for (int32_t j = 0; j < width; ++j) {
      float best = 0.0f;
      std::ptrdiff_t winner = -1;
      // A block reaching beyond level 0 (odd sizes) is cut at its border.
      const int32_t rowEnd = std::min(i * block + block, fineHeight);
      const int32_t columnEnd = std::min(j * block + block, fineWidth);
      for (int32_t y = i * block; y < rowEnd; ++y) {
        const float* row = fine.magnitude.row(y);
        for (int32_t x = j * block; x < columnEnd; ++x) {
          // Starting from 0 with a strict test keeps non-edges from winning, and among equal
          // magnitudes the first in row order stays.
          if (row[x] > best) {
            best = row[x];
            winner = static_cast<std::ptrdiff_t>(y) * fine.magnitude.stride + x;
          }
        }
      }
      const std::ptrdiff_t target = static_cast<std::ptrdiff_t>(i) * coarse.magnitude.stride + j;
      if (winner < 0) {
        coarse.magnitude.data[target] = 0.0f;
        coarse.directionX.data[target] = 0.0f;
        coarse.directionY.data[target] = 0.0f;
      } else {
        coarse.magnitude.data[target] = best;
        coarse.directionX.data[target] = fine.directionX.data[winner];
        coarse.directionY.data[target] = fine.directionY.data[winner];
      }
    }
  }
}

}  // namespace

const std::vector<std::vector<std::array<int32_t, 2>>>& searchRings() { return kRings; }

EdgePyramid::EdgePyramid(float gradientThreshold) : gradientThreshold(gradientThreshold) {}

void EdgePyramid::setLevelSizes(const std::vector<std::pair<int32_t, int32_t>>& sizes) {
  levels.resize(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto [width, height] = sizes[i];
    EdgePyramidLevel& level = levels[i];
    // Layers of the right size are kept, so frames of constant size cause no new allocation here.
    if (sameSize(level, width, height)) continue;
    level.magnitude = Layer<float>(width, height);
    level.directionX = Layer<float>(width, height);
    level.directionY = Layer<float>(width, height);
    level.squaredMagnitude = Layer<int>(width, height);
  }
}

// Level 0 of the result has the size of the frame's level 0, and level 1 has the size of the
// frame's level 2. The return value is a copy of the vector, while the member stays behind as the
// working buffer for the next frame.
std::vector<EdgePyramidLevel> EdgePyramid::build(const KeyFrame& frame) {
  // Without gradients of levels 0 to 2 there is nothing to search.
  if (frame->gradientImages.size() < 3) {
    levels.clear();
    return levels;
  }
  const auto& [gx, gy] = frame.levelView(0);
  const auto& coarse = frame.levelView(2).first;
  setLevelSizes({{gx.width, gx.height}, {coarse.width, coarse.height}});
  EdgePyramidLevel& fine = levels[0];
  // computeGradients walks both images with a single size, so they have to agree.
  if (gy.width == gx.width && gy.height == gx.height) {
    computeGradients(gx, gy, gradientThreshold, fine);
    thin(fine, gradientThreshold);
  }
  pool(fine, levels[1]);
  return levels;
}

// The level argument indexes the vector from build, so 1 means the coarse level. Points come in
// and matches go out in level 0 pixels, whichever level is searched.
void EdgePyramid::searchEdges(const std::vector<EdgePyramidLevel>& levels,
                              const std::vector<std::shared_ptr<EdgeTrackingPoint>>& points,
                              float searchRange, float maxCost, float directionWeight,
                              int32_t level) {
  const bool usable = level >= 0 && static_cast<std::size_t>(level) < levels.size() &&
                      levels[0].magnitude.width > 0 && levels[0].magnitude.height > 0;
  // Results are cleared before any early exit, so a point without a match does not keep the one
  // from an earlier search.
  for (const auto& point : points) {
    if (point == nullptr) continue;
    point->isInlier = false;
    point->found = false;
  }
  // Written as a negation so that a NaN range is refused along with negative ones.
  if (!usable || !(searchRange >= 0.0f)) return;
  const EdgePyramidLevel& searched = levels[static_cast<std::size_t>(level)];
  const int32_t width = searched.magnitude.width;
  const int32_t height = searched.magnitude.height;
  const int32_t stride = searched.magnitude.stride;
  const float sx = static_cast<float>(width) / static_cast<float>(levels[0].magnitude.width);
  const float sy = static_cast<float>(height) / static_cast<float>(levels[0].magnitude.height);
  const float w = directionWeight * directionWeight;
  // The ring table ends at radius 30.
  const int32_t lastRing =
      static_cast<int32_t>(std::min(searchRange, static_cast<float>(kEdgeSearchRingCount - 1)));
  const auto& rings = searchRings();
  for (const auto& point : points) {
    if (point == nullptr) continue;
    const float x = sx * point->pixProjected[0];
    const float y = sy * point->pixProjected[1];
    // Outside (-1, size) the truncated pixel lies off the level (NaN fails here too).
    if (!(x > -1.0f && x < static_cast<float>(width) && y > -1.0f &&
          y < static_cast<float>(height))) {
      continue;
    }
    // Conversion truncates towards zero, so a coordinate of -0.5 lands in column or row 0.
    const int32_t px = static_cast<int32_t>(x);
    const int32_t py = static_cast<int32_t>(y);
    const float nx = point->imageNormal[0];
    const float ny = point->imageNormal[1];
    // Starting at maxCost means that a candidate has to cost strictly less to be accepted. FLT_MAX
    // as the distance keeps the early stop below from firing before there is a match.
    float best = maxCost;
    float bestDirCost = 1.0f;
    float bestDist = FLT_MAX;
    std::ptrdiff_t winner = -1;
    for (int32_t r = 0; r <= lastRing; ++r) {
      // The search ends at the first ring that would leave the level, so points near the border
      // get a smaller radius: with px = 3, ring 3 is the last.
      if (px - r < 0 || px + r >= width || py - r < 0 || py + r >= height) break;
      for (const auto& offset : rings[static_cast<std::size_t>(r)]) {
        const int32_t qx = px + offset[0];
        const int32_t qy = py + offset[1];
        const std::ptrdiff_t index = static_cast<std::ptrdiff_t>(qy) * stride + qx;
        const float m = searched.magnitude.data[index];
        if (m == 0.0f) continue;
        const float gxv = searched.directionX.data[index];
        const float gyv = searched.directionY.data[index];
        // The value is 0 for parallel or opposite directions and 1 for perpendicular ones, given a
        // unit imageNormal, so an edge from dark to light matches like one from light to dark.
        const float u =
            static_cast<float>(1.0 - std::fabs(static_cast<double>(gxv * nx + gyv * ny)));
        // The penalty is in squared pixels: with a directionWeight of 10 and u = 0.1 it is 1, as
        // much as lying one pixel away.
        const float dirCost = u * w * u;
        const float ddx = static_cast<float>(qx) - x;
        const float ddy = static_cast<float>(qy) - y;
        const float dist = ddx * ddx + ddy * ddy;
        const float cost = dirCost + dist;
        if (best > cost) {
          best = cost;
          bestDirCost = dirCost;
          bestDist = dist;
          winner = index;
        }
      }
      // Further rings are skipped once the squared radius exceeds the best total cost: with
      // distance 4 and direction cost 2, ring 3 gives 9 - 4 = 5 > 2 and ends the search. The
      // radius counts from the truncated pixel, the distance from the exact position.
      if (static_cast<float>(r * r) - bestDist > bestDirCost) break;
      if (static_cast<float>(r + 1) > searchRange) break;
    }
    if (winner < 0) continue;
    // Columns are smaller than the stride, so remainder and quotient recover the pixel from its
    // index.
    const int32_t qx = static_cast<int32_t>(winner % stride);
    const int32_t qy = static_cast<int32_t>(winner / stride);
    // Dividing by the scale returns to level 0: at a scale of 0.25, coarse column 25 is reported
    // as 100, the first column of its block.
    point->pixFound = TooN::makeVector(static_cast<float>(qx) / sx, static_cast<float>(qy) / sy);
    point->foundEdgeNormal =
        TooN::makeVector(searched.directionX.data[winner], searched.directionY.data[winner]);
    point->foundEdgeStrength = searched.magnitude.data[winner];
    point->found = true;
  }
}

}  // namespace velmar
