#pragma once

#include <memory>
#include <string>

#include "sdk/core/types/matrix4.h"

namespace zentavio::universal_sdk {

// The pose in which the engine saw a target, plane or pose: a model and a view matrix.
class TargetLocation {
 public:
  TargetLocation() = default;
  TargetLocation(const sdk::Matrix4& model, const sdk::Matrix4& view)
      : modelMatrix(model), viewMatrix(view) {}
  virtual ~TargetLocation() = default;

  sdk::Matrix4 modelMatrix;
  sdk::Matrix4 viewMatrix;
};

// A location with a name: the base of image and object targets.
class RecognizedTarget : public TargetLocation {
 public:
  RecognizedTarget() = default;
  RecognizedTarget(const sdk::Matrix4& model, const sdk::Matrix4& view, std::string targetName,
                   float value)
      : TargetLocation(model, view), name(std::move(targetName)), trackingValue(value) {}

  // Same concrete class and identity; the base compares names only.
  virtual bool equals(const RecognizedTarget& other) const { return name == other.name; }
  virtual void updateDistanceToCamera() {}
  virtual std::unique_ptr<RecognizedTarget> clone() const {
    return std::make_unique<RecognizedTarget>(*this);
  }

  std::string name;
  float trackingValue = 0.0f;
};

// The extended-tracking state of a target that can be tracked beyond its own image or model.
class ExtendableTarget {
 public:
  ExtendableTarget() = default;
  ExtendableTarget(bool isExtended, int quality)
      : extended(isExtended), extendedTrackingQuality(quality) {}
  virtual ~ExtendableTarget() = default;

  bool extended = false;
  int extendedTrackingQuality = -1;          // -1, 0 or 1
  int previousExtendedTrackingQuality = -2;  // -2 until the first update
};

}  // namespace zentavio::universal_sdk
