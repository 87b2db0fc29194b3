#pragma once

#include <cstdint>

#include "engine/reconstruction/plane_detection_records.h"

namespace velmar {

// Reconciling the candidates of a detection run. So far: the absorption of planes whose points
// a better plane explains. Runs on the detection thread.

// Takes the candidates in rising quality; one whose inliers lie mostly (80 %, or all but fewer
// than `minInliers`) near better planes is released, unless it has an id and its best better
// neighbour has none: that neighbour then takes its id and place when it holds more than 90 %
// of its inliers. Only with at least 2 candidates holding inliers and a positive quality.
// Returns the change in the number of such candidates.
int32_t absorbRedundantPlanes(PlaneDetectionContext& context, int32_t minInliers);

}  // namespace velmar
