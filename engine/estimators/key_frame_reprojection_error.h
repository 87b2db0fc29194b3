#pragma once

#include <array>

#include "engine/map/key_frame.h"
#include "engine/map/map_point.h"
#include "engine/map/measurement.h"

namespace velmar {

// Absolute pixel differences (|u - rootPos.x|, |v - rootPos.y|) between where `keyFrame`'s
// pose and camera (lens distortion included) project `point` and where the measurement saw it,
// at level 0 and without level weighting. A point at or behind the camera is not rejected.
std::array<float, 2> keyFrameReprojectionError(const MapPoint& point, const KeyFrame& keyFrame,
                                               const Measurement& measurement);

}  // namespace velmar
