#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/map/key_frame.h"
#include "engine/map/tracking_point.h"

namespace velmar::testing {

// A key frame seen through a 640 x 480 camera and tracking points found in it under a known
// pose, for the pose estimator tests and benchmarks: points spread over the image at depths
// 3 to 7, optional pixel noise, and outliers displaced by 20 to 60 pixels.
struct TrackingScene {
  KeyFrame frame;
  TooN::SE3<float> truePose;
  std::vector<std::unique_ptr<TrackingPoint>> storage;
  std::vector<TrackingPoint*> points;
  std::vector<bool> isOutlier;
};

// fx, fy, cx, cy, then the coefficients of `mode`.
inline CameraModel_<float> makeCamera(float fx, float fy, int mode = 0,
                                      std::vector<float> coefficients = {}) {
  std::vector<float> parameters = {fx, fy, 320.0f, 240.0f};
  parameters.insert(parameters.end(), coefficients.begin(), coefficients.end());
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, parameters, mode);
  return camera;
}

// A rotation that is not symmetric and a translation a few units along the optical axis.
inline TooN::SE3<float> scenePose() {
  return TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(0.3f, -0.5f, 0.2f)),
                          TooN::makeVector(0.4f, -0.3f, 5.0f));
}

inline TrackingScene makeTrackingScene(const CameraModel_<float>& camera, int count,
                                       float pixelNoise, float outlierFraction, unsigned seed) {
  TrackingScene scene;
  scene.frame.setCameraModel(camera);
  scene.truePose = scenePose();
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> column(20.0f, 620.0f);
  std::uniform_real_distribution<float> row(20.0f, 460.0f);
  std::uniform_real_distribution<float> depth(3.0f, 7.0f);
  std::normal_distribution<float> noise(0.0f, pixelNoise > 0.0f ? pixelNoise : 1.0f);
  std::uniform_real_distribution<float> displacement(20.0f, 60.0f);
  std::uniform_real_distribution<float> direction(0.0f, 6.2831853f);
  const int outliers = static_cast<int>(outlierFraction * static_cast<float>(count) + 0.5f);
  const TooN::SE3<float> worldFromCamera = scene.truePose.inverse();
  for (int i = 0; i < count; ++i) {
    // A pixel on the undistorted image plane, lifted to a depth.
    float x = 0.0f;
    float y = 0.0f;
    camera.unproject(column(random), row(random), x, y);
    const float z = depth(random);
    auto point = std::make_unique<TrackingPoint>();
    point->worldPos = worldFromCamera * TooN::makeVector(x * z, y * z, z);
    const TooN::Vector<3, float> cameraPoint = scene.truePose * point->worldPos;
    float u = 0.0f;
    float v = 0.0f;
    camera.project(cameraPoint[0] / cameraPoint[2], cameraPoint[1] / cameraPoint[2], u, v);
    if (pixelNoise > 0.0f) {
      u += noise(random);
      v += noise(random);
    }
    // Every few points an outlier, so they spread over the vector.
    const bool outlier = i % 5 == 0 && i / 5 < outliers;
    if (outlier) {
      const float angle = direction(random);
      const float distance = displacement(random);
      u += distance * std::cos(angle);
      v += distance * std::sin(angle);
    }
    point->pixFound = TooN::makeVector(u, v);
    point->found = true;
    scene.points.push_back(point.get());
    scene.storage.push_back(std::move(point));
    scene.isOutlier.push_back(outlier);
  }
  return scene;
}

// The true pose moved by a rotation of `degrees` about a fixed oblique axis and by
// `translationFraction` of the camera's distance from the world origin.
inline TooN::SE3<float> perturbedPose(const TooN::SE3<float>& pose, float degrees,
                                      float translationFraction) {
  TooN::Vector<3, float> axis = TooN::makeVector(0.6f, -0.48f, 0.64f);
  axis = axis / std::sqrt(axis * axis);
  const float angle = degrees * static_cast<float>(M_PI) / 180.0f;
  TooN::Vector<3, float> shift = TooN::makeVector(-0.36f, 0.8f, 0.48f);
  shift = shift / std::sqrt(shift * shift);
  const float distance = std::sqrt(pose.get_translation() * pose.get_translation());
  TooN::SE3<float> moved = pose;
  moved.get_rotation() = TooN::SO3<float>(axis * angle) * pose.get_rotation();
  moved.get_translation() += shift * (translationFraction * distance);
  return moved;
}

// Angle of the rotation between two poses (radians) and distance of their translations.
inline float rotationDistance(const TooN::SE3<float>& a, const TooN::SE3<float>& b) {
  const TooN::Vector<3, float> w = (a.get_rotation() * b.get_rotation().inverse()).ln();
  return std::sqrt(w * w);
}
inline float translationDistance(const TooN::SE3<float>& a, const TooN::SE3<float>& b) {
  const TooN::Vector<3, float> d = a.get_translation() - b.get_translation();
  return std::sqrt(d * d);
}

}  // namespace velmar::testing
