#pragma once

#include <TooN/se3.h>

#include <cstddef>

#include "engine/map/key_frame.h"

namespace velmar {

// The pose a start uses when the application gives none: the camera 1 above the plane z = 0
// (at (0, -1, 1)), looking down 45 degrees, its optical axis meeting the plane at the origin.
// Its map's frame is the one device readings give (z up, away from the plane's seen side), so
// with the default gravity (0, 0, -1) the plane is a floor facing up, as from every other start.
TooN::SE3<float> defaultStartPose();

// Whether the rotation block of a row-major 4x4 pose (rows in elements 4i .. 4i + 2) is a
// usable rotation: every entry finite and no row shorter than 1e-6 once Gram-Schmidt has
// removed the earlier rows from it. A pose without one counts as not given.
bool hasUsableRotation(const float* matrix);

// The camera-from-world pose of an application matrix: the rotation rows re-orthonormalised
// row by row and the translation (m3, m7, m11); defaultStartPose() when the rotation is not
// usable. Elements 12 to 15 are not read.
TooN::SE3<float> startPoseFromMatrix(const float* matrix);

// Where a start on a world plane puts the feature with normalised coordinates (x, y): the
// plane given by its normal and one of its points in camera coordinates. False when the ray
// runs along the plane or meets it at a depth outside [1e-4, 15].
bool planeStartPoint(const TooN::Vector<3, float>& normal, const TooN::Vector<3, float>& onPlane,
                     float x, float y, TooN::Vector<3, float>& inCamera);

// How many features of `frame` a start at camFromWorld `pose` on the world plane z = planeZ
// places (planeStartPoint for each).
std::size_t planeStartPointCount(const KeyFrame& frame, const TooN::SE3<float>& pose,
                                 float planeZ);

}  // namespace velmar
