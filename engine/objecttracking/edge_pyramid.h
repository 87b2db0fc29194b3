#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "engine/map/edge_tracking_point.h"
#include "engine/map/key_frame.h"

namespace velmar {

// One level of the edge pyramid: thinned gradient magnitude (0 where there is no edge), the
// unit gradient direction (0 below the threshold) and, on level 0 only, gx^2 + gy^2. All four
// layers have the level's size.
struct EdgePyramidLevel {
  Layer<float> magnitude;
  Layer<float> directionX;
  Layer<float> directionY;
  Layer<int> squaredMagnitude;
};

// Search offsets by distance: ring r holds the (dx, dy) with floor(sqrt(dx^2 + dy^2)) = r,
// ordered by dy, then dx. Built once before first use; read-only afterwards, any thread.
inline constexpr int32_t kEdgeSearchRingCount = 31;
const std::vector<std::vector<std::array<int32_t, 2>>>& searchRings();

// The hybrid tracker's two-level edge pyramid: level 0 the thinned edges of a key frame's
// level-0 gradients, level 1 (the size of the key frame's level 2) the strongest edge pixel of
// each block. Built once per frame on the tracker's thread; `searchEdges` finds, for projected
// model edge points, the nearest image edge of similar direction in ring order.
class EdgePyramid {
 public:
  explicit EdgePyramid(float gradientThreshold);

  // Both levels from the key frame's gradient images (levels 0 and 2 must exist). The
  // returned copy shares pixels with `levels`: it is valid until the next build.
  std::vector<EdgePyramidLevel> build(const KeyFrame& frame);

  // One level per (width, height); a level of another size gets new zeroed layers, a level
  // of the same size keeps its layers and their contents.
  void setLevelSizes(const std::vector<std::pair<int32_t, int32_t>>& sizes);

  // For every point: clears found and isInlier, then looks for the edge pixel of level
  // `level` minimising direction cost (1 - |g . n|)^2 directionWeight^2 plus squared
  // distance, below maxCost, within searchRange rings (at most 30) of its projection. A found
  // point gets pixFound (level-0 pixels), foundEdgeNormal, foundEdgeStrength and found.
  static void searchEdges(const std::vector<EdgePyramidLevel>& levels,
                          const std::vector<std::shared_ptr<EdgeTrackingPoint>>& points,
                          float searchRange, float maxCost, float directionWeight, int32_t level);

  std::vector<EdgePyramidLevel> levels;
  float gradientThreshold = 100.0f;
};

}  // namespace velmar
