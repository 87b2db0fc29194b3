#pragma once

#include <vector>

#include "engine/map/key_frame.h"
#include "engine/map/map.h"
#include "engine/map/map_point.h"

namespace velmar {

// New points of a two-view start: the current frame's descriptors matched against the first
// key frame's (distance below 60, ratio 0.8), each match triangulated in the current camera and
// kept when both features lie inside their camera's radius limit and the rays meet at 3 degrees
// or more (with a given pose, also when both squared reprojection errors are at most 5).
// Every new point is uninitialised, has the triangulation angle as maxParallax and leaves with
// two observations, the current frame's and the first key frame's, in ascending current
// feature order. The map is only read (the two poses, under a read hold).
void createTwoViewPoints(Map& map, const KeyFrame& firstKeyFrame, const KeyFrame& current,
                         std::vector<MapPoint>& newPoints, std::vector<Observation>& newObservations,
                         bool useGivenPose);

// The angle in degrees at `point` between the rays to two camera centres: 0 when their unit
// vectors' dot product is 1 or more, acosf of it otherwise.
float rayAngleDegrees(const TooN::Vector<3, float>& point, const TooN::Vector<3, float>& centreA,
                      const TooN::Vector<3, float>& centreB);

// The Measurement of feature `index` of a key frame: level, level-0 pixel, descriptor row and
// orientation.
Measurement featureMeasurement(const KeyFrame& keyFrame, int index);

}  // namespace velmar
