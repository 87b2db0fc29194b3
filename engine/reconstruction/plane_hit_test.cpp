/*
 * Turns a screen point into a ray or a depth sample and reports where it meets the mapped scene.
 * The plane and point cloud tests both start from viewingRay, so their distances count from the
 * near plane, not from the camera centre. The depth path runs normalAtPixel, pointAtPixel,
 * sampleDepth, with a confidence of zero carrying failure upward. No state outlives a call. Range
 * checks are mostly written so that a NaN fails them, and insideHull repeats the arithmetic of
 * pointInTriangle, so the two have to change together.
 */
#include "engine/reconstruction/plane_hit_test.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace velmar {
namespace {

constexpr float kLargest = std::numeric_limits<float>::max();
// Requires a ray to run against the normal by a small margin, which also keeps the divisor in the
// distance formula away from zero.
constexpr float kFacingLimit = -2.384185791015625e-07f;  // -2^-22
constexpr float kSmallestConfidence = 0.14285715f;       // 1/7

Eigen::Vector3f unproject(const Eigen::Matrix4f& inverseViewProjection, float x, float y,
                          float z) {
  const Eigen::Vector4f p = inverseViewProjection * Eigen::Vector4f(x, y, z, 1.0f);
  return p.head<3>() / p.w();
}

// pointInTriangle over the fan triangles (hull[0], hull[j], hull[j - 1]) in order. Consecutive
// triangles share an edge, so the products of that edge carry over: the same operations on the
// same values as separate calls, hence the same answers.
bool insideHull(const std::vector<Eigen::Vector3f>& hull, const Eigen::Vector3f& q) {
  // An empty hull means an unbounded plane, while one or two points enclose no area. The fan from
  // hull[0] expects the points in order around a convex outline; the winding direction does not
  // matter.
  if (hull.empty()) return true;
  if (hull.size() < 3) return false;
  const Eigen::Vector3f& a = hull[0];
  const Eigen::Vector3f e2 = q - a;
  Eigen::Vector3f e1 = hull[1] - a;
  float d11 = e1.dot(e1);
  float d12 = e1.dot(e2);
  for (std::size_t j = 2; j < hull.size(); ++j) {
    const Eigen::Vector3f e0 = hull[j] - a;
    const float d00 = e0.dot(e0);
    const float d01 = e0.dot(e1);
    const float d02 = e0.dot(e2);
    // A zero-area triangle with an exactly zero denominator makes k infinite. Then s and r are
    // infinite or NaN, and the test below cannot pass.
    const float k = 1.0f / (d00 * d11 - d01 * d01);
    const float s = (d00 * d12 - d01 * d02) * k;
    const float r = (d11 * d02 - d01 * d12) * k;
    // For the square (-1,-1), (1,-1), (1,1), (-1,1) and q = (0,0), the first triangle gives d00 =
    // 8, d01 = 4, d11 = 4, d02 = 4, d12 = 2, so k = 1/16, s = 0, r = 0.5 and q is inside.
    if (s >= 0.0f && r >= 0.0f && s + r <= 1.0f) return true;
    e1 = e0;
    d11 = d00;
    d12 = d02;
  }
  return false;
}

}  // namespace

Eigen::Matrix3f orthonormalRotation(const float* m) {
  Eigen::Vector3f rows[3];
  // Elements r, 4 + r and 8 + r form row r because the storage is column-major.
  for (int r = 0; r < 3; ++r) rows[r] = Eigen::Vector3f(m[r], m[4 + r], m[8 + r]);
  rows[0].normalize();
  // Row 0 keeps its direction, row 1 loses its part along row 0, and row 2 its parts along both.
  // The order matters: each projection needs the earlier rows already at unit length.
  rows[1] -= rows[1].dot(rows[0]) * rows[0];
  rows[1].normalize();
  rows[2] -= rows[2].dot(rows[0]) * rows[0] + rows[2].dot(rows[1]) * rows[1];
  rows[2].normalize();
  Eigen::Matrix3f rotation;
  for (int r = 0; r < 3; ++r) rotation.row(r) = rows[r].transpose();
  return rotation;
}

HitRay viewingRay(float x, float y, const Eigen::Matrix4f& inverseViewProjection) {
  // Maps 0..1 to -1..1 and flips y, since screen y grows downwards and device y upwards: (0, 0)
  // becomes (-1, 1) and (0.5, 0.5) becomes (0, 0).
  const float ndcX = 2.0f * x - 1.0f;
  const float ndcY = 1.0f - 2.0f * y;
  HitRay ray;
  ray.origin = unproject(inverseViewProjection, ndcX, ndcY, -1.0f);
  const Eigen::Vector3f far = unproject(inverseViewProjection, ndcX, ndcY, 1.0f);
  ray.direction = far - ray.origin;
  const float squared = ray.direction.squaredNorm();
  // Coinciding near and far points leave a zero direction instead of dividing by zero.
  if (squared > 0.0f) ray.direction /= std::sqrt(squared);
  return ray;
}

bool intersectPlanes(float x, float y, const Eigen::Matrix4f& inverseViewProjection,
                     const std::vector<ReconstructedPlane>& planes, Eigen::Vector3f& hit,
                     HitRay* ray) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Set before the first return, so a miss on any path leaves NaN in the hit.
  hit = Eigen::Vector3f(nan, nan, nan);
  if (planes.empty()) return false;
  const HitRay cast = viewingRay(x, y, inverseViewProjection);
  float best = kLargest;
  bool found = false;
  for (const ReconstructedPlane& plane : planes) {
    const Eigen::Vector3f& n = plane.axisZ;
    const float d = n.dot(cast.direction);
    if (!(d <= kFacingLimit)) continue;
    // Solves n . (origin + t * direction - center) = 0. With the origin at z = 0.05, a plane at z
    // = 2 and normal (0, 0, -1), d = -1 and t = 1.95.
    const float t = -(cast.origin - plane.center).dot(n) / d;
    // The strict comparison keeps the earlier record on a tie. `best` changes only after the hull
    // test passes, so a nearer plane missed outside its hull does not hide a farther one.
    if (!(t >= 0.0f && t < best)) continue;
    const Eigen::Vector3f q = cast.origin + t * cast.direction;
    if (!insideHull(plane.hullPoints, q)) continue;
    best = t;
    hit = q;
    found = true;
  }
  if (ray != nullptr) {
    ray->origin = cast.origin;
    ray->direction = found ? cast.direction : Eigen::Vector3f::Zero();
  }
  return found;
}

bool pickPointCloud(float x, float y, const Eigen::Matrix4f& viewProjection,
                    const Eigen::Matrix4f& inverseViewProjection,
                    const std::vector<PointXYZ>& cloud, float tolerance, Eigen::Vector3f& hit,
                    HitRay* ray, Eigen::Vector3f* chosen) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  hit = Eigen::Vector3f(nan, nan, nan);
  if (cloud.empty()) return false;
  const HitRay cast = viewingRay(x, y, inverseViewProjection);
  // Scores in blocks first, then the first least one: the divisions do not wait on the
  // comparisons. Points behind the origin score +infinity and are never chosen.
  constexpr std::size_t kBlock = 256;
  std::array<float, kBlock> scores;
  const float infinity = std::numeric_limits<float>::infinity();
  // Shared by the scoring loop and the final pick, so both use the same foot formula. As the
  // direction has unit length, t is a distance in map units.
  const auto footOf = [&](const Eigen::Vector3f& p, float& t) {
    t = (p - cast.origin).dot(cast.direction);
    return Eigen::Vector3f(cast.origin + t * cast.direction);
  };
  float best = kLargest;
  std::size_t chosenIndex = cloud.size();
  for (std::size_t start = 0; start < cloud.size(); start += kBlock) {
    const std::size_t count = std::min(kBlock, cloud.size() - start);
    for (std::size_t i = 0; i < count; ++i) {
      const PointXYZ& point = cloud[start + i];
      const Eigen::Vector3f p(point.x, point.y, point.z);
      float t = 0.0f;
      const Eigen::Vector3f foot = footOf(p, t);
      // Dividing by t favours points farther along the ray at equal offset. A point exactly at the
      // origin yields 0 / 0, a NaN that never compares below `best`.
      scores[i] = t < 0.0f ? infinity : (p - foot).squaredNorm() / t;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (scores[i] < best) {
        best = scores[i];
        chosenIndex = start + i;
      }
    }
  }
  // No finite score was found, so chosenIndex is still past the end and must not be used. The hit
  // stays NaN; `ray` and `chosen` are untouched.
  if (best == kLargest) return false;
  const PointXYZ& picked = cloud[chosenIndex];
  const Eigen::Vector3f bestPoint(picked.x, picked.y, picked.z);
  float bestT = 0.0f;
  const Eigen::Vector3f bestFoot = footOf(bestPoint, bestT);
  // The outputs are written before the tolerance check, so a false result can still come with a
  // filled hit, ray and chosen point.
  hit = bestFoot;
  if (ray != nullptr) *ray = cast;
  if (chosen != nullptr) *chosen = bestPoint;
  const Eigen::Vector4f clip = viewProjection * bestPoint.homogeneous();
  const Eigen::Vector2f screen(clip.x() / clip.w(), clip.y() / clip.w());
  // Device coordinates span 2 across the screen, so half of e is the distance in the 0..1 units of
  // `tolerance`.
  const float e = (screen - Eigen::Vector2f(2.0f * x - 1.0f, 1.0f - 2.0f * y)).norm();
  return tolerance >= 0.5f * e;
}

float sampleDepth(float x, float y, int32_t width, int32_t height, const float* depth,
                  const uint8_t* confidenceLayer, float& confidence) {
  confidence = 0.0f;
  // NaN and positions far outside the layer never reach the integer conversion.
  if (!(x >= 1.0f && y >= 1.0f && x < static_cast<float>(width - 1) &&
        y < static_cast<float>(height - 1))) {
    return 0.0f;
  }
  // Truncation equals floor here because x and y are at least 1. The integer recheck below keeps i
  // + 1 and j + 1 inside the layer: for width 6, x = 4.9 reads columns 4 and 5.
  const auto i = static_cast<int32_t>(x);
  const auto j = static_cast<int32_t>(y);
  if (i < 1 || i >= width - 1 || j < 1 || j >= height - 1) return 0.0f;
  const float fx = x - static_cast<float>(i);
  const float fy = y - static_cast<float>(j);
  const float w00 = (1.0f - fx) * (1.0f - fy);
  const float w10 = fx * (1.0f - fy);
  const float w01 = (1.0f - fx) * fy;
  const float w11 = fx * fy;
  const std::size_t at = static_cast<std::size_t>(j) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(i);
  const std::size_t below = at + static_cast<std::size_t>(width);
  if (confidenceLayer != nullptr) {
    const float c00 = confidenceLayer[at] / 255.0f;
    const float c10 = confidenceLayer[at + 1] / 255.0f;
    const float c01 = confidenceLayer[below] / 255.0f;
    const float c11 = confidenceLayer[below + 1] / 255.0f;
    confidence = w00 * c00 + w10 * c10 + w01 * c01 + w11 * c11;
    // Tests the four bytes one by one, so a weak neighbour is not averaged away by strong ones.
    // Byte 36 gives 0.141 and fails, 37 gives 0.145 and passes.
    if (c00 < kSmallestConfidence || c10 < kSmallestConfidence || c01 < kSmallestConfidence ||
        c11 < kSmallestConfidence) {
      confidence = 0.0f;
    }
  } else {
    confidence = 1.0f;
  }
  const float d00 = depth[at];
  const float d10 = depth[at + 1];
  const float d01 = depth[below];
  const float d11 = depth[below + 1];
  if (d00 == 0.0f || d10 == 0.0f || d01 == 0.0f || d11 == 0.0f) confidence = 0.0f;
  // The mix is returned even when confidence was set to 0, so callers must judge validity by
  // confidence, not by depth.
  return w00 * d00 + w10 * d10 + w01 * d01 + w11 * d11;
}

bool pointAtPixel(const DepthHitFrame& frame, float u, float v, Eigen::Vector3f& point,
                  float& confidence) {
  confidence = 0.0f;
  if (frame.depth == nullptr || frame.camera.cameraWidth <= 0 || frame.camera.cameraHeight <= 0) {
    return false;
  }
  // Scales from camera pixels to depth pixels, as the layer may differ in size from the image. The
  // unprojection below still takes the unscaled u and v.
  const float x = u * static_cast<float>(frame.width) / static_cast<float>(frame.camera.cameraWidth);
  const float y =
      v * static_cast<float>(frame.height) / static_cast<float>(frame.camera.cameraHeight);
  const float z = sampleDepth(x, y, frame.width, frame.height, frame.depth, frame.confidence,
                              confidence);
  float a = 0.0f;
  float b = 0.0f;
  frame.camera.unproject(u, v, a, b);
  const Eigen::Vector3f cameraPoint(a * z, b * z, z);
  // Inverts cameraPoint = rotation * point + translation; the transpose is the inverse only while
  // the rotation is orthonormal.
  point = frame.rotation.transpose() * (cameraPoint - frame.translation);
  return confidence > 0.0f;
}

bool normalAtPixel(float u, float v, const DepthHitFrame& frame, Eigen::Vector3f& normal,
                   float& disagreement) {
  if (frame.depth == nullptr) return false;
  // This margin is one pixel but the samples reach two, so the remaining border cases are rejected
  // by the sampling itself: u = 2 leads to a sample at 0.
  if (!(u >= 1.0f && u <= static_cast<float>(frame.camera.cameraWidth) - 1.0f && v >= 1.0f &&
        v <= static_cast<float>(frame.camera.cameraHeight) - 1.0f)) {
    return false;
  }
  // Opposite diagonal ends sit next to each other, so the differences below span whole diagonals
  // around the pixel.
  const float offsets[8][2] = {{1, 1}, {-1, -1}, {1, -1}, {-1, 1},
                               {2, 2}, {-2, -2}, {2, -2}, {-2, 2}};
  Eigen::Vector3f samples[8];
  for (int s = 0; s < 8; ++s) {
    float confidence = 0.0f;
    if (!pointAtPixel(frame, u + offsets[s][0], v + offsets[s][1], samples[s], confidence)) {
      return false;
    }
  }
  // P4 P3 P2 P1 D C B A in the order above.
  const Eigen::Vector3f na = (samples[4] - samples[5]).cross(samples[6] - samples[7]);
  // Same operand order as the outer cross, so on a smooth surface both normals point to the same
  // side and their sum does not cancel.
  const Eigen::Vector3f nb = (samples[0] - samples[1]).cross(samples[2] - samples[3]);
  const float la = na.norm();
  const float lb = nb.norm();
  if (la == 0.0f || lb == 0.0f) return false;
  const Eigen::Vector3f ua = na / la;
  const Eigen::Vector3f ub = nb / lb;
  normal = (ua + ub).normalized();
  // Ranges from 0 for equal directions to 2 for opposite ones; normals 90 degrees apart give about
  // 1.41.
  disagreement = (ua - ub).norm();
  return true;
}

bool pointInTriangle(const Eigen::Vector3f& a, const Eigen::Vector3f& b, const Eigen::Vector3f& c,
                     const Eigen::Vector3f& p) {
  const Eigen::Vector3f e0 = b - a;
  const Eigen::Vector3f e1 = c - a;
  const Eigen::Vector3f e2 = p - a;
  const float d00 = e0.dot(e0);
  const float d01 = e0.dot(e1);
  const float d11 = e1.dot(e1);
  const float d02 = e0.dot(e2);
  const float d12 = e1.dot(e2);
  const float k = 1.0f / (d00 * d11 - d01 * d01);
  // Solves p - a = r * e0 + s * e1 in the least-squares sense, which drops any offset along the
  // normal. With a = (0,0,0), b = (1,0,0), c = (0,1,0) and p = (0.6,0.6,0), s = r = 0.6 and the
  // sum 1.2 puts p outside.
  const float s = (d00 * d12 - d01 * d02) * k;
  const float r = (d11 * d02 - d01 * d12) * k;
  return s >= 0.0f && r >= 0.0f && s + r <= 1.0f;
}

}  // namespace velmar
