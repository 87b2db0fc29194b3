#pragma once

// The synthetic producer's scene for its tests: frame size, and the photo's pixel seen at a
// frame pixel under a pose.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <random>

#include "engine/foundation/image/photo_test_support.h"
#include "platform/capture/capture_test_support.h"
#include "platform/capture/synthetic_producer.h"

namespace zentavio::platform::host::synthetic_producer_test {

inline constexpr int kWidth = 640;
inline constexpr int kHeight = 480;

inline std::string photo(const char* name) { return velmar::photos::photoPath(name); }

inline SyntheticSceneOptions chelseaScene(TrajectoryPreset preset = TrajectoryPreset::Orbit) {
  SyntheticSceneOptions options;
  options.targetPath = photo("chelsea.png");
  options.preset = preset;
  options.frames = 120;
  return options;
}

inline std::shared_ptr<SyntheticProducer> make(SyntheticSceneOptions options) {
  std::string reason;
  auto producer = SyntheticProducer::create(std::move(options), &reason);
  EXPECT_NE(producer, nullptr) << reason;
  return producer;
}

inline std::vector<uint8_t> produceFrame(SyntheticProducer& producer, int64_t index,
                                         ProducedFrame* described = nullptr) {
  std::vector<uint8_t> nv12(nv12ByteSize(kWidth, kHeight));
  ProducedFrame frame;
  producer.produce(index, nv12.data(), frame);
  if (described != nullptr) *described = frame;
  return nv12;
}

// Maps a frame pixel onto the target's photograph through the ground truth K [R | t]: the
// photo coordinate (u, v) whose target point projects onto the pixel.
struct TruthMapping {
  TruthMapping(const FrameTruth& truth, const RgbImage& target) {
    Eigen::Matrix3d k;
    k << truth.intrinsics.fx, 0, truth.intrinsics.cx, 0, truth.intrinsics.fy, truth.intrinsics.cy,
        0, 0, 1;
    Eigen::Matrix3d columns;  // r1 r2 t: the plane z = 0
    for (int r = 0; r < 3; ++r) {
      columns(r, 0) = truth.pose[0 + r];
      columns(r, 1) = truth.pose[4 + r];
      columns(r, 2) = truth.pose[12 + r];
    }
    const double longer = std::max(target.width, target.height);
    Eigen::Matrix3d photoToTarget;
    photoToTarget << 1 / longer, 0, -0.5 * target.width / longer, 0, 1 / longer,
        -0.5 * target.height / longer, 0, 0, 1;
    pixelToPhoto = (k * columns * photoToTarget).inverse();
  }
  Eigen::Vector2d photoAt(double i, double j) const {
    const Eigen::Vector3d p = pixelToPhoto * Eigen::Vector3d(i, j, 1.0);
    return p.head<2>() / p.z();
  }
  Eigen::Matrix3d pixelToPhoto;
};

}  // namespace zentavio::platform::host::synthetic_producer_test
