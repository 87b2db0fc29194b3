/*
 * Makes a default tracking result carry identity matrices, so its poses are well defined before a
 * tracker writes them.
 */
#include "engine/tracking/tracker_base.h"

namespace velmar {

namespace {

constexpr std::array<float, 16> kIdentity = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                                             0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};

}  // namespace

TrackingResult::TrackingResult()
    : targetPose(kIdentity), cameraPose(kIdentity), projectionMatrix(kIdentity) {}

}  // namespace velmar
