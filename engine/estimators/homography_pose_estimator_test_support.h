#pragma once

// A planar target seen by a camera under a known pose, and a fixture with the estimator and
// the frames it is given.

#include <gtest/gtest.h>

#include <TooN/so3.h>
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "engine/estimators/homography_pose_estimator.h"
#include "engine/estimators/planar_target_geometry.h"
#include "engine/foundation/compute/random_engine.h"

namespace velmar::homography_pose_estimator_test {

using Matrix3x3f = std::array<float, 9>;
using Points = std::vector<Point2d_<float>>;
using FrameDescription = HomographyPoseEstimator::FrameDescription;

inline constexpr int32_t kTargetSide = 320;

inline TooN::SE3<float> makePose(float rx, float ry, float rz, float tx, float ty, float tz) {
  return TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(rx, ry, rz)),
                          TooN::makeVector(tx, ty, tz));
}

// A 320x320 target seen by a 640x480 camera (fx = fy = 520) under a known pose: target
// pixels, camera pixels (through the lens model, with Gaussian noise) and the true inlier
// flags. Outliers land anywhere in the image at least 30 px away from their true image.
struct PlanarScene {
  FrameDescription description;
  CameraModel_<float> camera;
  TooN::SE3<float> pose = makePose(0.3f, -0.2f, 0.1f, 0.05f, -0.03f, 1.2f);
  Points target;
  Points camera2d;
  std::vector<int32_t> truth;

  explicit PlanarScene(int distortionModel = 0, std::vector<double> coefficients = {}) {
    description.cameraMetadata = zentavio::sdk::CameraFrameMetadata(
        zentavio::sdk::CameraIntrinsics(distortionModel, {320.0, 240.0}, {520.0, 520.0},
                                        coefficients),
        zentavio::sdk::Size<int>(640, 480), zentavio::sdk::CameraPosition::Back, 5, 1);
    description.ransacIterations = 300;
    camera.setFromFrameMetadata(640, 480, description.cameraMetadata);
  }

  // The camera pixel of a target pixel under the true pose.
  std::array<float, 2> project(float px, float py) const {
    const TooN::Vector<3, float> p =
        pose * TooN::makeVector(px / kTargetSide - 0.5f, py / kTargetSide - 0.5f, 1.0f);
    CameraModel_<float>::Vector2 pixel;
    camera.projectPoint({p[0], p[1], p[2]}, pixel);
    return {pixel(0), pixel(1)};
  }

  void generate(int count, double outlierFraction, float noise, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> targetCoordinate(0.0f, kTargetSide);
    std::uniform_real_distribution<float> imageX(0.0f, 640.0f);
    std::uniform_real_distribution<float> imageY(0.0f, 480.0f);
    std::normal_distribution<float> pixelNoise(0.0f, noise > 0.0f ? noise : 1.0f);
    const int outliers = static_cast<int>(std::lround(count * outlierFraction));
    target.clear();
    camera2d.clear();
    truth.assign(static_cast<std::size_t>(count), 1);
    for (int i = 0; i < count; ++i) {
      const float px = targetCoordinate(rng);
      const float py = targetCoordinate(rng);
      std::array<float, 2> image = project(px, py);
      const bool outlier = outliers > 0 && (i * outliers) / count != ((i + 1) * outliers) / count;
      if (outlier) {
        std::array<float, 2> wrong;
        do {
          wrong = {imageX(rng), imageY(rng)};
        } while (std::hypot(wrong[0] - image[0], wrong[1] - image[1]) < 30.0f);
        image = wrong;
        truth[static_cast<std::size_t>(i)] = 0;
      } else if (noise > 0.0f) {
        image[0] += pixelNoise(rng);
        image[1] += pixelNoise(rng);
      }
      target.emplace_back(px, py);
      camera2d.emplace_back(image[0], image[1]);
    }
  }

  // Largest distance between the estimated camera homography's image of a target pixel
  // and the true image, over a grid covering the target.
  float maxTransferError(const Matrix3x3f& cameraHomography) const {
    float worst = 0.0f;
    for (int gy = 0; gy <= 8; ++gy) {
      for (int gx = 0; gx <= 8; ++gx) {
        const std::array<float, 2> pixel = {gx * kTargetSide / 8.0f, gy * kTargetSide / 8.0f};
        std::array<float, 2> mapped;
        transformPointByHomography(cameraHomography, pixel, mapped);
        const std::array<float, 2> expected = project(pixel[0], pixel[1]);
        worst = std::max(worst, std::hypot(mapped[0] - expected[0], mapped[1] - expected[1]));
      }
    }
    return worst;
  }
};

class HomographyPoseEstimatorTest : public testing::Test {
 protected:
  void SetUp() override { engineRandomEngine().seed(20240611); }

  HomographyPoseEstimator estimator;
  std::vector<int32_t> flags;
  TooN::SE3<float> pose;
};

}  // namespace velmar::homography_pose_estimator_test
