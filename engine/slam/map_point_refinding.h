#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "engine/map/key_frame.h"
#include "engine/map/sd_tracking_point.h"

namespace velmar {

// Re-finding of tracked map points among a key frame's features: for every point, the
// features within a radius of its prediction (pixProjected, level-0 pixels) taken from the
// frame's row table, the best descriptor match over the point's observations by distance and
// ratio, and a second chance against the point's last matched descriptor for confirmed
// inliers. Runs on the caller's thread; each point's observations are read under its mutex.
// With `exclusive` a match marks its feature used, so callers never re-find in one frame
// concurrently.
//
// `radius` grows by the mean scale of the point's level (fixedRange) or is multiplied by it.
// A match needs a distance below `threshold` and best / second below `ratio`. With a mask,
// only features whose mask value lies in [32, 223] are candidates (all of them when the mask's
// size differs from the frame's). foundPerLevel counts the matches by feature level.
void refindMapPointsInKeyFrame(std::array<int, 4>& foundPerLevel, const KeyFrame& frame,
                               const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                               int radius, int threshold, float ratio, bool fixedRange,
                               bool exclusive, const BaseLayer<unsigned char>* mask);

// The same with an orientation gate for object targets: a feature is a candidate for a view
// only when its key-point angle, turned by the roll between the view and the frame (whose
// camFromWorld the caller has set), lies within 30 degrees of the view's angle (views at
// levels 0-1; 180 at levels 2-3). Points without observations are not found.
void refindMapPointsWithOrientation(std::array<int, 4>& foundPerLevel, const KeyFrame& frame,
                                    const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                                    int radius, int threshold, float ratio, bool fixedRange,
                                    bool exclusive, const BaseLayer<unsigned char>* mask);

// Whether a feature at angle `featureAngle` passes the gate of a view (all in degrees in
// [0, 360)); the view's level chooses the tolerance.
bool passesOrientationGate(float viewRoll, float cameraRoll, float viewAngle, float featureAngle,
                           int viewLevel);
// Roll of a rotation in degrees in [0, 360): atan2(b, a) of two of its entries, 0 when their
// length is below 1e-6.
float rollDegrees(float sine, float cosine);

// "klt-inl: a/b, desc-inl: c/d (of e att.) , fnd-r: x inl-r: y": the patch and descriptor
// inliers over their found counts, and the found and inlier ratios to 3 significant digits
// (0 when nothing was attempted or found).
std::string formatLevelStats(int attempted, int patchFound, int patchInliers, int descriptorFound,
                             int descriptorInliers);

}  // namespace velmar
