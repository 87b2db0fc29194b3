#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/frame/point_xyz.h"
#include "engine/reconstruction/plane_detection_records.h"

namespace velmar {

// Hit tests from a screen point (normalised, 0 to 1, y downwards) into the mapped scene:
// against the detected planes, the point cloud, or a depth image. Single precision throughout.

// A ray in map coordinates; `direction` is a unit vector (zero after a miss of the plane test).
struct HitRay {
  Eigen::Vector3f origin = Eigen::Vector3f::Zero();
  Eigen::Vector3f direction = Eigen::Vector3f::Zero();
};

// The camera matrices a tracking result carries, column-major with the translation in elements
// 12 to 14: the view is secondTransform x firstTransform (rotation parts re-orthonormalised).
struct CameraMatrices {
  std::array<float, 16> firstTransform{};
  std::array<float, 16> secondTransform{};
  std::array<float, 16> projection{};
  bool valid = false;
};

// Rotation rows of a column-major rigid transform, re-orthonormalised by Gram-Schmidt.
Eigen::Matrix3f orthonormalRotation(const float* transform);

// The viewing ray of a screen point: from its near-plane point toward its far-plane point
// (normalised device depth -1 and 1) through the inverse view-projection.
HitRay viewingRay(float x, float y, const Eigen::Matrix4f& inverseViewProjection);

// The nearest hit of the viewing ray on a plane that faces it, inside the plane's hull (an empty
// hull accepts every hit, fewer than three points none); on equal distance the earlier record.
// The hit point is NaN on a miss. No records: false, `ray` untouched; otherwise `ray` receives
// the ray, with a zero direction on a miss.
bool intersectPlanes(float x, float y, const Eigen::Matrix4f& inverseViewProjection,
                     const std::vector<ReconstructedPlane>& planes, Eigen::Vector3f& hit,
                     HitRay* ray);

// The cloud point with the least squared distance to the viewing ray divided by its distance
// along the ray (points behind the origin skipped). Writes the foot of that point on the ray as
// the hit, the ray and the chosen point; true when the point's projection lies within
// `tolerance` of the screen point in normalised screen units.
bool pickPointCloud(float x, float y, const Eigen::Matrix4f& viewProjection,
                    const Eigen::Matrix4f& inverseViewProjection,
                    const std::vector<PointXYZ>& cloud, float tolerance, Eigen::Vector3f& hit,
                    HitRay* ray, Eigen::Vector3f* chosen);

// What the depth test reads: the depth layer (camera-space z per pixel) and its optional
// confidence layer (one byte per pixel, null for none), both `width` x `height`, the camera model
// of the image the screen point refers to and the camera-from-map pose. The buffers belong to
// the caller.
struct DepthHitFrame {
  int32_t width = 0;
  int32_t height = 0;
  const float* depth = nullptr;
  const uint8_t* confidence = nullptr;
  CameraModel camera;
  Eigen::Matrix3f rotation = Eigen::Matrix3f::Identity();  // camera from map
  Eigen::Vector3f translation = Eigen::Vector3f::Zero();
};

// Bilinear depth at (x, y) in depth pixels. Invalid (confidence 0, depth 0) unless the integer
// parts lie in [1, size - 1); confidence is the bilinear mix of the four bytes / 255, 0 when any
// of them is below 1/7, 1 without a confidence layer, and 0 when a depth value is 0.
float sampleDepth(float x, float y, int32_t width, int32_t height, const float* depth,
                  const uint8_t* confidenceLayer, float& confidence);

// The map point of camera pixel (u, v) from the depth layer; false for an invalid sample.
bool pointAtPixel(const DepthHitFrame& frame, float u, float v, Eigen::Vector3f& point,
                  float& confidence);

// The surface normal at camera pixel (u, v) from two crosses of samples one and two pixels
// away; `disagreement` is the distance between their unit normals. False near the border, for
// an invalid sample or a degenerate cross. The normal is not turned toward the camera.
bool normalAtPixel(float u, float v, const DepthHitFrame& frame, Eigen::Vector3f& normal,
                   float& disagreement);

// Barycentric test of p's projection onto the triangle's plane; the boundary belongs to it.
bool pointInTriangle(const Eigen::Vector3f& a, const Eigen::Vector3f& b, const Eigen::Vector3f& c,
                     const Eigen::Vector3f& p);

}  // namespace velmar
