/*
 * Composes the rendering matrices for column vectors: the model applies first, then the view, the
 * mirror and finally the display rotation.
 */
#include "sdk/trackers/display_context.h"

namespace zentavio::universal_sdk {

namespace {
constexpr int kFrontCamera = 2;
}  // namespace

sdk::Matrix4 displayMatrix(const DisplayContext& context, const sdk::Matrix4& view,
                           const sdk::Matrix4& model) {
  sdk::Matrix4 display;
  display.rotateZ(-context.displayAngle);
  sdk::Matrix4 mirror;
  // Positions 0 and 1 keep the identity; for 2, the point (1, 2, 3) becomes (1, -2, 3).
  if (context.cameraPosition == kFrontCamera) mirror.at(1, 1) = -1.0f;
  return display.multiply(mirror).multiply(view).multiply(model);
}

sdk::Matrix4 rotatedDisplayMatrix(const DisplayContext& context, const sdk::Matrix4& view,
                                  const sdk::Matrix4& model) {
  return displayMatrix(context, view, model).multiply(sdk::Matrix4().rotateX(-90.0f));
}

}  // namespace zentavio::universal_sdk
