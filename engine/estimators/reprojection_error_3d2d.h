#pragma once

#include "engine/foundation/image/camera_model.h"
#include "engine/solvers/cost_function.h"

namespace velmar {

// Two-row reprojection residual of one fixed world point over a six-float pose block
// (translation, rotation vector): r = w * (project(R X + t) - observation), with the lens
// model of `camera` and per-axis level weights w. The rotation R is not read from the block
// but from a matrix shared by all blocks of one refinement, which the pose update rule keeps
// equal to the block's rotation. Pointers borrow data that lives for one refinement; blocks
// are pooled and re-pointed by BundleBaal.
class ReprojectionError3D2D : public CostFunction {
 public:
  ReprojectionError3D2D();

  // Residuals (when asked) and the derivatives by (translation, left rotation increment):
  // jacobianRows[0] and [1] receive the six entries of each row. Translation columns are
  // exact; with a lens distortion whose off-diagonal derivatives are not zero and
  // fx * wx != fy * wy the rotation columns approximate. A point nearer than
  // TrackingPoint::kMinProjectionDepth gives residual 0 and zero derivatives.
  bool evaluate(const float* const* parameters, float* residuals,
                float* const* jacobianRows) const override;

  const CameraModel_<float>* camera = nullptr;
  const float* levelWeights = nullptr;    // wx, wy
  const float* observation = nullptr;     // observed pixel
  const float* worldPoint = nullptr;      // X, world frame
  const float* principalPoint = nullptr;  // cx, cy
  const float* focalLength = nullptr;     // fx, fy
  const float* rotation = nullptr;        // R, row-major 3x3, shared
};

}  // namespace velmar
