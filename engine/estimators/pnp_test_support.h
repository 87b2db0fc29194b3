#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace velmar::testing {

// Synthetic 3D-2D correspondences seen by a 640 x 480 camera under a known pose, for the PnP
// tests and benchmarks: world points in a box in front of the camera, optional pixel noise and
// gross outliers displaced far beyond any sensible inlier threshold.
struct PnpScene {
  static constexpr float kFu = 500.0f;
  static constexpr float kFv = 510.0f;
  static constexpr float kUc = 320.0f;
  static constexpr float kVc = 240.0f;

  Eigen::Matrix3f rotation;
  Eigen::Vector3f translation;
  std::vector<Eigen::Vector3f> worldPoints;
  std::vector<Eigen::Vector2f> imagePoints;
  std::vector<bool> isOutlier;

  Eigen::Matrix3f cameraMatrix() const {
    Eigen::Matrix3f k;
    k << kFu, 0, kUc, 0, kFv, kVc, 0, 0, 1;
    return k;
  }

  Eigen::Vector2f project(const Eigen::Vector3f& world) const {
    const Eigen::Vector3f camera = rotation * world + translation;
    return {kUc + kFu * camera.x() / camera.z(), kVc + kFv * camera.y() / camera.z()};
  }
};

// A rotation that is not symmetric (so transposition mistakes show) and a translation that puts
// the unit box about 6 units in front of the camera.
inline Eigen::Matrix3f sceneRotation() {
  return Eigen::AngleAxisf(0.7f, Eigen::Vector3f(0.3f, -0.8f, 0.5f).normalized())
      .toRotationMatrix();
}

inline PnpScene makePnpScene(int count, float pixelNoise, float outlierFraction, unsigned seed,
                             bool planar = false) {
  PnpScene scene;
  scene.rotation = sceneRotation();
  scene.translation = Eigen::Vector3f(0.2f, -0.1f, 6.0f);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> box(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, pixelNoise > 0.0f ? pixelNoise : 1.0f);
  std::uniform_real_distribution<float> displacement(40.0f, 200.0f);
  std::uniform_real_distribution<float> direction(0.0f, 6.2831853f);
  const int outliers = static_cast<int>(outlierFraction * static_cast<float>(count) + 0.5f);
  for (int i = 0; i < count; ++i) {
    Eigen::Vector3f world(box(random), box(random), planar ? 0.0f : box(random));
    Eigen::Vector2f pixel = scene.project(world);
    if (pixelNoise > 0.0f) pixel += Eigen::Vector2f(noise(random), noise(random));
    const bool outlier = i < outliers;
    if (outlier) {
      const float angle = direction(random);
      pixel += displacement(random) * Eigen::Vector2f(std::cos(angle), std::sin(angle));
    }
    scene.worldPoints.push_back(world);
    scene.imagePoints.push_back(pixel);
    scene.isOutlier.push_back(outlier);
  }
  return scene;
}

// Angle of the rotation that takes `estimate` to `truth`, in radians.
inline float rotationError(const Eigen::Matrix3f& estimate, const Eigen::Matrix3f& truth) {
  const float cosine =
      std::clamp(((estimate * truth.transpose()).trace() - 1.0f) * 0.5f, -1.0f, 1.0f);
  return std::acos(cosine);
}

}  // namespace velmar::testing
