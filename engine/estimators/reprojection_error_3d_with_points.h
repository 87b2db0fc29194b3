#pragma once


#include "engine/foundation/image/camera_model.h"
#include "engine/solvers/cost_function.h"

namespace velmar {

// Two-row reprojection residual of map bundle adjustment over a key frame's pose block
// (translation, rotation vector; 6 floats) and a map point's position block (3 floats):
// r = w * (f * distort(xn, yn) + c - observed), with (xn, yn) the point R X + t divided by its
// depth. R is read through `rotation`, which the key frame's pose update rule keeps equal to
// the block's rotation vector; the vector itself is never read. Only the lens model of
// `camera` is used; focal length and principal point come through their own pointers. All
// pointers borrow per-key-frame data of one adjustment. The depth is not tested: a point on
// the camera plane gives non-finite values.
class ReprojectionError3DWithPoints : public CostFunction {
 public:
  ReprojectionError3DWithPoints();

  // jacobianRows[0..1]: pose rows (6 entries; null for a constant pose block),
  // jacobianRows[2..3]: position rows (3 entries; null for a constant position block).
  // Translation columns are exact; with a lens distortion whose off-diagonal derivatives are
  // not zero and fx * wx != fy * wy the rotation and position columns approximate. Always
  // true.
  bool evaluate(const float* const* parameters, float* residuals,
                float* const* jacobianRows) const override;

  const CameraModel_<float>* camera = nullptr;
  float weightX = 1.0f;
  float weightY = 1.0f;
  float observedX = 0.0f;
  float observedY = 0.0f;
  const float* principalPoint = nullptr;  // cx, cy
  const float* focalLength = nullptr;     // fx, fy
  const float* rotation = nullptr;        // R, row-major 3x3, shared
};

}  // namespace velmar
