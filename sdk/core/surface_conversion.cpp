/*
 * Maps pixels between a rendering surface and the camera image that covers it. A point is centred
 * and normalised, passed through one matrix built from the aspect-fill scale and the rotation,
 * then stretched to the destination size and rounded. Both directions share this path; they differ
 * in the argument order for the scale and in inverting the matrix.
 */
#include "sdk/core/surface_conversion.h"

#include <cmath>
#include <limits>

#include "sdk/core/types/matrix4.h"
#include "sdk/core/types/point_3d.h"

namespace zentavio::sdk {
namespace {

// Rounds to the nearest integer; NaN gives 0 and values beyond the int range saturate. Points
// come from applications and sizes from the platform, so no value may end the process.
int roundToInt(float value) {
  if (std::isnan(value)) return 0;
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
  const float rounded = std::round(value);
  // -2^31 and 2^31 are exact floats; every float in [-2^31, 2^31) converts exactly.
  if (rounded >= 2147483648.0f) return std::numeric_limits<int>::max();
  if (rounded < -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(rounded);
}

}  // namespace

Scale2D<float> computeAspectFillScale(Size<int> surface, Size<int> frame, float degrees) {
  const float surfaceAspect =
      static_cast<float>(surface.width) / static_cast<float>(surface.height);
  float frameAspect = static_cast<float>(frame.width) / static_cast<float>(frame.height);
  // The comparison is exact, so -90 or 450 keeps the unrotated aspect.
  if (degrees == 90.0f || degrees == 270.0f) {
    frameAspect = static_cast<float>(frame.height) / static_cast<float>(frame.width);
  }
  Scale2D<float> scale(1.0f, 1.0f);
  // A 640x480 frame on a 1920x1080 surface compares 1.333 with 1.778, so y grows by 1.333. Equal
  // aspects and NaN take the else branch.
  if (frameAspect > surfaceAspect) {
    scale.x = frameAspect / surfaceAspect;
  } else {
    scale.y = surfaceAspect / frameAspect;
  }
  return scale;
}

Point<int> convertPointBetweenSurfaceAndCameraFrame(Point<int> point, Size<int> from, Size<int> to,
                                                    float degrees, bool toCameraFrame) {
  const float fromWidth = static_cast<float>(from.width);
  const float fromHeight = static_cast<float>(from.height);
  const float toWidth = static_cast<float>(to.width);
  const float toHeight = static_cast<float>(to.height);

  Point3D<float> p(static_cast<float>(point.x), static_cast<float>(point.y), 0.0f);
  p -= Point3D<float>(fromWidth / 2.0f, fromHeight / 2.0f, 0.0f);
  p.x = p.x / fromWidth;
  p.y = p.y / fromHeight;

  // The scale function wants the surface first, and `from` is the surface only on the way to the
  // frame.
  const Scale2D<float> scale = toCameraFrame ? computeAspectFillScale(from, to, degrees)
                                             : computeAspectFillScale(to, from, degrees);
  Matrix4 scaling;
  scaling.scale(scale.x, scale.y, 1.0f);
  Matrix4 rotation;
  rotation.rotateZ(degrees);
  Matrix4 mapping = scaling.multiply(rotation);
  if (toCameraFrame) mapping.invert();
  p.transform(mapping);

  p.x = p.x * toWidth;
  p.y = p.y * toHeight;
  // Moves the origin back to the corner. Nothing clamps to the destination: (0, 0) at 180 degrees
  // with equal 1280x720 sizes gives (1280, 720), one past the last pixel.
  p += Point3D<float>(toWidth / 2.0f, toHeight / 2.0f, 0.0f);
  return Point<int>(roundToInt(p.x), roundToInt(p.y));
}

Point<int> convertScreenToCameraFramePoint(Point<int> point, Size<int> surfaceSize,
                                           Size<int> cameraFrameSize, float degrees) {
  return convertPointBetweenSurfaceAndCameraFrame(point, surfaceSize, cameraFrameSize, degrees,
                                                  true);
}

}  // namespace zentavio::sdk
