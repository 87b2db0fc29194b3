#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sdk/core/types/matrix4.h"

namespace zentavio::universal_sdk {

// One tracked object of one frame, in the SDK's axes: what the object-tracking module keeps of
// the engine's result and object targets are built from.
struct ObjectTargetRecord {
  sdk::Matrix4 model;
  sdk::Matrix4 view;
  int32_t datasetId = 0;
  std::string name;
  float trackingValue = 0.0f;
  bool extended = false;
  int32_t extendedTrackingQuality = -1;
  int32_t uniqueId = 0;
  bool valid = false;  // the tracker skips records without it
  std::array<float, 3> minimumCorner{0.0f, 0.0f, 0.0f};
  std::array<float, 3> maximumCorner{0.0f, 0.0f, 0.0f};
};

}  // namespace zentavio::universal_sdk
