/*
 * Builds the ring table by scanning a square of offsets for each ring and keeping those whose
 * squared length falls in its band; a function-local static holds the result.
 */
#include "engine/estimators/pixel_distance_rings.h"

namespace velmar {
namespace {

std::vector<PixelDistanceRing> buildPixelDistanceRings() {
  std::vector<PixelDistanceRing> rings(kPixelDistanceRingCount);
  for (int r = 0; r < kPixelDistanceRingCount; ++r) {
    const int extent = r + 1;
    for (int dy = -extent; dy <= extent; ++dy) {
      for (int dx = -extent; dx <= extent; ++dx) {
        const int squared = dx * dx + dy * dy;
        // The square's border fails the strict upper bound, so ring 0 keeps only (0, 0).
        if (r * r <= squared && squared < extent * extent) {
          rings[static_cast<std::size_t>(r)].push_back({dx, dy});
        }
      }
    }
  }
  return rings;
}

}  // namespace

const std::vector<PixelDistanceRing>& pixelDistanceRings() {
  static const std::vector<PixelDistanceRing> rings = buildPixelDistanceRings();
  return rings;
}

}  // namespace velmar
