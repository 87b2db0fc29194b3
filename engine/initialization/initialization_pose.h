#pragma once

#include <TooN/se3.h>

namespace velmar {

// The pose a start uses when the application gives none: 45 degrees down about the camera
// x axis, at the default device height of 1 seen along that tilt (1 / cos 45 degrees).
TooN::SE3<float> defaultStartPose();

// Whether the rotation block of a row-major 4x4 pose (rows in elements 4i .. 4i + 2) is a
// usable rotation: every entry finite and no row shorter than 1e-6 once Gram-Schmidt has
// removed the earlier rows from it. A pose without one counts as not given.
bool hasUsableRotation(const float* matrix);

// The camera-from-world pose of an application matrix: the rotation rows re-orthonormalised
// row by row and the translation (m3, m7, m11); defaultStartPose() when the rotation is not
// usable. Elements 12 to 15 are not read.
TooN::SE3<float> startPoseFromMatrix(const float* matrix);

}  // namespace velmar
