#pragma once

#include <cstdint>
#include <string>

#include "sdk/core/types/matrix4.h"
#include "sdk/core/types/rectangle.h"
#include "sdk/core/types/unit.h"

namespace zentavio::universal_sdk {

// One tracked image target of one frame, in the SDK's axes: what the image-tracking module
// keeps of the engine's result and image targets are updated from.
struct ImageTargetRecord {
  sdk::Matrix4 model;
  sdk::Matrix4 view;
  int32_t datasetId = 0;
  std::string targetName;
  float trackingValue = 0.0f;
  bool extended = false;
  int32_t extendedTrackingQuality = -1;
  int32_t uniqueId = 0;
  int32_t targetImageWidth = 0;  // pixels
  int32_t targetImageHeight = 0;
  sdk::Unit<int>::Millimeter physicalTargetHeight;
  sdk::Rectangle<int> boundingBox;
  int32_t cylinderTarget = 0;  // 1 for a cylinder target, else 0
  // The target image width times the two circumferences of a cylinder target; -1 when a
  // product is not finite or does not fit an int.
  sdk::Unit<int>::Millimeter baseCircumference;
  sdk::Unit<int>::Millimeter topCircumference;
};

}  // namespace zentavio::universal_sdk
