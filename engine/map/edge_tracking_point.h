#pragma once

#include <TooN/TooN.h>

#include "engine/map/tracking_point.h"

namespace velmar {

// A sample on an edge of an object's line model: a tracking point with the edge direction at
// its world position and a quality score (both persisted), plus what projection and the edge
// search write per frame. Held by the edge model's line list through std::shared_ptr.
class EdgeTrackingPoint : public TrackingPoint {
 public:
  EdgeTrackingPoint() = default;
  ~EdgeTrackingPoint() override = default;

  // The tracking point's members, then "worldLineDirection" (array of 3 D) and "score" (F).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // The tracking point's members, then the two of its own; every key optional.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  // Projects the sample as a tracking point (false, with imageNormal and projectedLength
  // untouched, when that fails), then the line's second point worldPos +
  // worldLineDirection: projectedLength is the pixel distance between the two, imageNormal
  // that difference turned a quarter turn and normalised. Visible only when the second
  // point lies in front of the camera (z >= kMinProjectionDepth) and the projected length
  // exceeds 0.001 pixels; a second point too near or behind the camera gives length 0.
  // imageNormal keeps its value whenever the length is 0. True once the first projection
  // succeeded.
  bool project(const TooN::SE3<float>& pose, const CameraModel_<float>& camera) override;

  TooN::Vector<3, float> worldLineDirection = TooN::Zeros;  // edge direction, world frame
  float score = 0.0f;  // quality of the sample; orders the samples for edge selection
  TooN::Vector<2, float> imageNormal = TooN::Zeros;  // unit normal of the projected edge
  float projectedLength = 0.0f;  // pixels spanned by worldLineDirection at the last pose
  TooN::Vector<2, float> foundEdgeNormal = TooN::Zeros;  // gradient direction where found
  float foundEdgeStrength = 0.0f;
};

}  // namespace velmar
