/*
 * Projects an edge sample as two points, its position and the position plus the line direction,
 * and derives visibility, length and normal in the image from their difference. The base class
 * runs first in project, serialize and deserialize.
 */
#include "engine/map/edge_tracking_point.h"

#include <cmath>

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/map/take_member.h"

namespace velmar {

bool EdgeTrackingPoint::project(const TooN::SE3<float>& pose,
                                const CameraModel_<float>& camera) {
  // Has to come first, as the pixel difference below is taken from the pixProjected it sets.
  if (!TrackingPoint::project(pose, camera)) return false;
  const TooN::Vector<3, float> second = pose * (worldPos + worldLineDirection);
  const float depth = second[2];
  // A second point at or behind the camera plane would divide by zero or mirror the line.
  if (!(depth >= kMinProjectionDepth)) {
    isVisible = false;
    projectedLength = 0.0f;
    return true;
  }
  float u = 0.0f;
  float v = 0.0f;
  camera.project(second[0] / depth, second[1] / depth, u, v);
  const float dx = u - pixProjected[0];
  const float dy = v - pixProjected[1];
  const float length = std::sqrt(dx * dx + dy * dy);
  isVisible = length > 0.001f;
  projectedLength = length;
  // An edge running 25 pixels along +x gives (0, -1). Lengths above 0 but not above 0.001 still
  // set the normal, though the sample is invisible.
  if (length > 0.0f) imageNormal = TooN::makeVector(dy / length, -dx / length);
  return true;
}

void EdgeTrackingPoint::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  TrackingPoint::serialize(dictionary, cache);
  dictionary["worldLineDirection"] = fromVector3(worldLineDirection);
  dictionary["score"].setFloat(score);
}

void EdgeTrackingPoint::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  TrackingPoint::deserialize(dictionary, cache);
  takeMember(dictionary, "worldLineDirection",
             [this](const Variant& value) { worldLineDirection = deserializeVector3(value); });
  takeMember(dictionary, "score", [this](const Variant& value) { score = value.asFloat(); });
}

}  // namespace velmar
