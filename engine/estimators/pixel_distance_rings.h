#pragma once

#include <cstdint>
#include <vector>

namespace velmar {

// An integer pixel offset: dx is added to the column, dy to the row.
struct PixelOffset {
  int32_t dx = 0;
  int32_t dy = 0;

  bool operator==(const PixelOffset& other) const = default;
};

using PixelDistanceRing = std::vector<PixelOffset>;

// Offsets around a centre pixel grouped by whole-pixel distance: ring r (r = 0..30) holds every
// offset with r^2 <= dx^2 + dy^2 < (r + 1)^2, row by row from the top, left to right. A
// nearest-match search visits rings outward and stops once r^2 exceeds its best cost. Built once on
// first use (thread-safe), immutable afterwards; read by any thread without locking.
const std::vector<PixelDistanceRing>& pixelDistanceRings();

inline constexpr int kPixelDistanceRingCount = 31;

}  // namespace velmar
