#pragma once

#include "sdk/core/types/matrix4.h"

namespace zentavio::universal_sdk {

// The display state a frame's results were processed under.
struct DisplayContext {
  float displayAngle = 0.0f;  // degrees, display relative to the camera image
  int cameraPosition = 0;     // 0 unspecified, 1 back, 2 front
};

// The matrix every target, plane and pose hands out for rendering:
// Rz(-displayAngle) · F · view · model, F mirroring the y axis for the front camera.
sdk::Matrix4 displayMatrix(const DisplayContext& context, const sdk::Matrix4& view,
                           const sdk::Matrix4& model);
// displayMatrix · Rx(-90).
sdk::Matrix4 rotatedDisplayMatrix(const DisplayContext& context, const sdk::Matrix4& view,
                                  const sdk::Matrix4& model);

}  // namespace zentavio::universal_sdk
