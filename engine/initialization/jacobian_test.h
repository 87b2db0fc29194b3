#pragma once

#include <TooN/TooN.h>

#include "engine/foundation/image/camera_model.h"
#include "engine/map/key_frame.h"

namespace velmar {

// The constants of one Jacobian test: the shift factor that pulls the point towards the middle
// of the baseline, the largest accepted squared reprojection error (pixels squared) and the
// prior variances of the translation and the rotation of the relative pose. `unit` is the
// length (in map units) that the translation variance and the rank count refer to: the point
// and the baseline are divided by it, so a map scaled by k with `unit` scaled by k gives the
// same outcome. The mapper passes the reference key frame's scene depth.
struct JacobianTestSettings {
  double shift = 0.85;
  double gate = 7.38456;
  double translationVariance = 4e-8;
  double rotationVariance = 1e-8;
  double unit = 1.0;
};

// Whether a normalised point lies in the camera's valid area: x^2 + y^2 <= L * L, with L the
// model's maxNormalizedRadiusSquared (the value is squared once more on purpose).
bool insideRadiusLimit(const CameraModel_<float>& camera, float x, float y);

// Whether a freshly triangulated point is constrained by its two views. `point` is in
// `current`'s camera frame, `observed` its pixel in the current image. The point is shifted
// towards half the baseline by settings.shift, reprojected into the current view (`error`
// receives the squared pixel error, also when a later step fails) and rejected above the gate;
// then the 9x9 normal matrix of the relative pose (with its prior) and the point must have
// full rank, counted on the float column-pivoting QR with pivots above 9 float epsilons of the
// largest. Degenerate or non-finite systems give false.
bool jacobianTest(const KeyFrame& current, const KeyFrame& reference,
                  const TooN::Vector<3, float>& point, const float observed[2],
                  const JacobianTestSettings& settings, float& error);

// The rank counted as jacobianTest counts it, for a single-precision 9x9 normal matrix.
int jacobianTestRank(const Eigen::Matrix<float, 9, 9>& normalMatrix);

}  // namespace velmar
