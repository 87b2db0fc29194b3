#pragma once

#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/camera_model.h"

namespace velmar {

// Small stateless routines on 3x3 homographies (9 floats, row-major), planar target
// outlines and 8-bit masks, shared by the planar pose estimation, the image recogniser
// and the trackers. Point lists hold 3-float points of which x and y are read; written
// points carry 0 as third value. The target plane is z = 1 of the target frame in
// normalised target coordinates (larger side spans 1, origin at the target centre).

using Matrix3x3f = std::array<float, 9>;
using PlanePoint = std::array<float, 3>;

// Integer box (min x, min y, width, height) of the target rectangle (0, 0)-(w, h) in target
// pixels projected under `pose` through the camera (no lens distortion); mapped corners
// are truncated toward zero.
void projectTargetBoundingBox(std::array<int32_t, 4>& box, const CameraModel_<float>& camera,
                              const TooN::SE3<float>& pose, int32_t targetWidth,
                              int32_t targetHeight);

// Axis-aligned bounds of the points: min x, min y, max x - min x, max y - min y.
void pointsBoundingBox(const std::vector<PlanePoint>& points, float& minX, float& minY,
                       float& width, float& height);

// Determinant by expansion along the first row, single precision.
float determinant3x3(const Matrix3x3f& m);

// Inverse by cofactors. A singular matrix (zero or non-finite determinant) returns false
// and writes NaN to all nine entries, so a later finiteness check rejects it.
bool invert3x3(Matrix3x3f& inverse, const Matrix3x3f& m);

// True when the first four corners mapped through H form a quadrilateral whose opposite
// edges do not cross (touching at an end point counts as crossing). Further points are
// mapped and ignored; fewer than four corners is not a quadrilateral (false).
bool isQuadSimple(const std::vector<PlanePoint>& corners, const Matrix3x3f& homography);

// True when H (target pixels to image pixels) is finite and maps the target rectangle
// (0, 0), (w, 0), (w, h), (0, h) to a convex outline turning the same way as the target's own
// (a plane seen from its front). A mirrored outline turns the other way and fails, and so does
// a concave or self-crossing one.
bool isOutlineFrontFacing(const Matrix3x3f& homography, float targetWidth, float targetHeight);

// Maps every point through H (divided by the third coordinate); `out` may alias `points`.
void transformPointsByHomography(const std::vector<PlanePoint>& points,
                                 std::vector<PlanePoint>& out, const Matrix3x3f& homography);
void transformPointByHomography(const Matrix3x3f& homography, const std::array<float, 2>& in,
                                std::array<float, 2>& out);
// One point through H, computed in the precision of the coordinates (float or double).
template <typename Scalar>
inline void transformPointByHomography(const Matrix3x3f& h, Scalar x, Scalar y, Scalar& outX,
                                       Scalar& outY) {
  const Scalar w = h[6] * x + h[7] * y + h[8];
  outX = (h[0] * x + h[1] * y + h[2]) / w;
  outY = (h[3] * x + h[4] * y + h[5]) / w;
}

// Scan-converts a convex polygon (vertex coordinates truncated toward zero) into the layer
// with integer edge walking: rows from the top vertex's row down to, not including, the
// row where both edge chains meet; in each row the pixels from the left chain's x up to,
// not including, the right chain's x. Clipped to the layer. Fewer than two vertices, all
// vertices on one row, or a non-finite vertex draw nothing.
void fillPolygon(BaseLayer<unsigned char>& layer, const std::vector<PlanePoint>& vertices,
                 unsigned char value);

// Fills the square of side `size` whose top-left corner is the centre minus size / 2,
// clipped at 0 and at width - 1 / height - 1: the layer's last column and last row are
// never written.
void fillSquare(BaseLayer<unsigned char>& layer, int32_t centerX, int32_t centerY,
                unsigned char value, int32_t size);

}  // namespace velmar
