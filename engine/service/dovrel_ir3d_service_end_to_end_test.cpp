// End to end: a photograph becomes a classification dataset on the service's registry; frames
// rendered from it along a known camera path reach the service as the camera service delivers
// them (NV12 and RGBA, 1280 x 720, copied after the delivery); the target is recognised, then
// tracked in every later frame.
#include <gtest/gtest.h>

#include <TooN/TooN.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "engine/estimators/planar_target_geometry.h"
#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/recognition/target_classification.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "engine/service/engine_service_test_support.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/patch_tracker_test_support.h"
#include "engine/tracking/tracking_test_support.h"

namespace velmar {
namespace {

using namespace patch_tracker_test;
using engine_service_test::deliver;
using engine_service_test::RecordingCallback;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr float kFocal = 1000.0f;
constexpr int kDataset = 1;
constexpr int kFrames = 60;
// The target must be found within this many frames, then stay tracked.
constexpr int kRecognitionFrames = 5;
// Bounds on every tracked frame's pose against the rendered one: camera-centre distance over
// the target's distance, and rotation angle. Measured: 0.1 % and 0.1 degrees on the frame of
// recognition (the recognised pose itself), at most 1.4 % and 0.8 degrees on later frames;
// other noise draws gave up to 6.3 % and 3.5 degrees on the frame of recognition and 5.1 % and
// 2.9 degrees later: this path, with the camera 1.6 to 1.8 target widths away and rolling, is
// harder than the patch tracker's own sequences.
constexpr double kRecognitionTranslationBound = 0.08;
constexpr double kRecognitionRotationBoundDegrees = 5.0;
constexpr double kTranslationBound = 0.065;
constexpr double kRotationBoundDegrees = 4.0;

TEST(EngineServiceEndToEnd, PhotographRecognisedThenTrackedAlongACameraPath) {
  engineRandomEngine().seed(41);
  auto classification = std::make_shared<ZTMTClassification>();
  ASSERT_TRUE(classification->loadFromFile(photos::photoPath("coffee.png"), 0));
  Layer<unsigned char> photo;
  std::string error;
  ASSERT_TRUE(photos::loadPhoto("coffee.png", photo, true, error)) << error;

  DovrelIr3dService service(true);
  RecordingCallback callback;
  service.setUpdateCallback(&callback);
  ASSERT_TRUE(service.mapManager()->addDataset(kDataset, classification).success);
  ASSERT_TRUE(service.mapManager()->activateDataset(kDataset).success);

  const CameraModel_<float> camera = pinholeCamera(kWidth, kHeight, kFocal);
  const Layer<unsigned char> background = tracking_test::randomImage(64, 64, 17, 60, 200);
  const TooN::Vector<3, double> centre = TooN::makeVector(0.0, 0.0, 1.0);
  const auto truth = [&](int i) {
    const double s = i / static_cast<double>(kFrames) * std::numbers::pi;
    const TooN::Vector<3, double> eye =
        TooN::makeVector(0.2 * std::sin(s), 0.1 * std::sin(2.0 * s), -0.6 - 0.2 * std::sin(s));
    return lookAtPose(eye, centre, 0.1 * std::sin(s));
  };
  std::mt19937 rng(41);

  int firstTracked = -1;
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    Layer<unsigned char> frame = renderPlanar(photo, truth(i), camera, background);
    RenderEffects effects;
    effects.noiseSigma = 2.0;
    effects.tableNoise = true;
    applyEffects(frame, effects, rng);
    const int32_t colorSpace = i % 2 == 0 ? camera_frame_test::kNv12 : camera_frame_test::kRgba;
    deliver(service, frame, 100 + i, colorSpace, kFocal);
    service.update();
    ASSERT_EQ(callback.results.size(), static_cast<std::size_t>(i + 1));
    const FrameResult& result = callback.results.back();
    if (result.trackingResults.empty()) {
      EXPECT_EQ(result.frameId, -1);
      EXPECT_EQ(firstTracked, -1) << "lost after frame " << firstTracked;
      continue;
    }
    if (firstTracked < 0) firstTracked = i;
    EXPECT_EQ(result.frameId, 100 + i);
    ASSERT_EQ(service.trackerManager().trackers.size(), 1u);
    auto& tracker = static_cast<PatchTracker&>(*service.trackerManager().trackers.front());
    const bool recognised = i == firstTracked;
    EXPECT_LT(
        relativeTranslationError(tracker.currentPose, truth(i), TooN::makeVector(0.0f, 0.0f, 1.0f)),
        recognised ? kRecognitionTranslationBound : kTranslationBound);
    EXPECT_LT(rotationErrorDegrees(tracker.currentPose, truth(i)),
              recognised ? kRecognitionRotationBoundDegrees : kRotationBoundDegrees);
  }
  EXPECT_GE(firstTracked, 0);
  EXPECT_LT(firstTracked, kRecognitionFrames);
  EXPECT_EQ(service.trackerManager().targetModes.at(kDataset), DovrelIr3dService::kImageTargetMode);
  service.setUpdateCallback(nullptr);
}

// The control of the test above: on level 0 alone (no levels 1 to 3, no gradients) a patch
// tracker started at the true pose loses the target, so tracking there proves that the service
// built the pyramid.
TEST(EngineServiceEndToEnd, LevelZeroAloneLosesTheTarget) {
  Layer<unsigned char> photo;
  std::string error;
  ASSERT_TRUE(photos::loadPhoto("coffee.png", photo, true, error)) << error;
  const Layer<unsigned char> target = targetImage("coffee.png", 360, 240);
  const Model2d model = planarModel(target, "coffee");
  const CameraModel_<float> camera = pinholeCamera(640, 360, kFocal / 2);
  const Layer<unsigned char> background = tracking_test::randomImage(64, 64, 17, 60, 200);
  const Pose truth =
      lookAtPose(TooN::makeVector(0.1, 0.0, -0.6), TooN::makeVector(0.0, 0.0, 1.0), 0.0);
  PatchTracker tracker(kPatchTracker, kDataset, "coffee_0", 0, kDataset,
                       ImageTrackerConfiguration(false, true));
  InitResult init;
  init.model = model;
  init.pose = truth;
  tracker.start(camera, init);
  int tracked = 0;
  for (int i = 0; i < 3; ++i) {
    KeyFrame frame;
    frame.setCameraModel(camera);
    frame->levels.resize(1);
    frame.level(0).im = renderPlanar(target, truth, camera, background);
    tracked += tracker.processFrame(makeMultiFrame(frame)) ? 1 : 0;
  }
  EXPECT_EQ(tracked, 0);
}

// Bilinear sample inside the image; false outside.
bool sampleAt(const Layer<unsigned char>& image, double x, double y, double& value) {
  if (!(x >= 0.0 && y >= 0.0 && x <= image.width - 1.0 && y <= image.height - 1.0)) return false;
  const int x0 = std::min(static_cast<int>(x), image.width - 2);
  const int y0 = std::min(static_cast<int>(y), image.height - 2);
  const double fx = x - x0, fy = y - y0;
  const unsigned char* r0 = image.row(y0) + x0;
  const unsigned char* r1 = image.row(y0 + 1) + x0;
  value = (1 - fy) * ((1 - fx) * r0[0] + fx * r0[1]) + fy * ((1 - fx) * r1[0] + fx * r1[1]);
  return true;
}

// A handheld frame: the target under `pose` with its left `share` covered by a hand-like dark
// flat patch of faint texture, in front of a photograph plane 2 target widths behind it (8 wide,
// repeated mirrored beyond its edges), with noise of sigma 2.
Layer<unsigned char> renderCoveredTarget(const Layer<unsigned char>& target, double share,
                                         const Pose& pose, const CameraModel_<float>& camera,
                                         const Layer<unsigned char>& backdrop, uint32_t seed) {
  Matrix3x3f toTarget;
  invert3x3(toTarget, PatchTracker::imageFromTarget(pose, camera, target.width, target.height));
  // Backdrop pixel -> world (u (x - w / 2), u (y - h / 2), 3) -> camera -> frame pixel.
  const TooN::Matrix<3, 3, float> r = pose.get_rotation().get_matrix();
  const TooN::Vector<3, float>& t = pose.get_translation();
  const double units = 8.0 / backdrop.width;
  std::array<double, 9> toCamera{};
  for (int row = 0; row < 3; ++row) {
    toCamera[row * 3] = r[row][0] * units;
    toCamera[row * 3 + 1] = r[row][1] * units;
    toCamera[row * 3 + 2] = r[row][2] * 3.0 + t[row] - toCamera[row * 3] * backdrop.width / 2.0 -
                            toCamera[row * 3 + 1] * backdrop.height / 2.0;
  }
  Matrix3x3f toFrame;
  for (int column = 0; column < 3; ++column) {
    for (int row = 0; row < 3; ++row) {
      double value = 0.0;
      for (int k = 0; k < 3; ++k) {
        value += camera.spaceConversionMatrix(row, k) * toCamera[k * 3 + column];
      }
      toFrame[row * 3 + column] = static_cast<float>(value);
    }
  }
  Matrix3x3f toBackdrop;
  invert3x3(toBackdrop, toFrame);
  const auto mirrored = [](double v, int size) {
    const double period = 2.0 * (size - 1);
    v = std::fmod(std::abs(v), period);
    return v > size - 1 ? period - v : v;
  };
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 2.0);
  Layer<unsigned char> frame(camera.cameraWidth, camera.cameraHeight);
  for (int v = 0; v < frame.height; ++v) {
    for (int u = 0; u < frame.width; ++u) {
      double value = 0.0;
      double tx = 0.0, ty = 0.0, bx = 0.0, by = 0.0;
      const double w = toTarget[6] * u + toTarget[7] * v + toTarget[8];
      transformPointByHomography(toTarget, static_cast<double>(u), static_cast<double>(v), tx, ty);
      if (w > 0.0 && sampleAt(target, tx, ty, value)) {
        if (tx < share * target.width) value = 70.0 + 20.0 * std::sin(0.05 * tx + 0.08 * ty);
      } else {
        transformPointByHomography(toBackdrop, static_cast<double>(u), static_cast<double>(v), bx,
                                   by);
        sampleAt(backdrop, mirrored(bx, backdrop.width), mirrored(by, backdrop.height), value);
      }
      frame.row(v)[u] = static_cast<unsigned char>(
          std::clamp(std::lround(value + noise(rng)), 0L, 255L));
    }
  }
  return frame;
}

// A hand-like dark flat patch slides over the recognised target from its left edge until it
// covers 45 % of it, stays, and withdraws, while the handheld camera moves (640 x 480, 60 degree
// field of view, the target 1.5 of its widths away). The tracker follows the uncovered part in
// every frame: no run of frames more than 5 px off beyond the fifth, nothing lost. (Patches of
// the covered part once matched the hand's texture and held a pose whose covered corners lay up
// to 49 px out, the uncovered half fitting, for 20 frames.)
TEST(EngineServiceEndToEnd, TrackedThroughAHandCoveringHalfTheTarget) {
  engineRandomEngine().seed(1);
  auto classification = std::make_shared<ZTMTClassification>();
  ASSERT_TRUE(classification->loadFromFile(photos::photoPath("astronaut.png"), 0));
  Layer<unsigned char> photo, background;
  std::string error;
  ASSERT_TRUE(photos::loadPhoto("astronaut.png", photo, true, error)) << error;
  ASSERT_TRUE(photos::loadPhoto("rocket.jpg", background, true, error)) << error;

  DovrelIr3dService service(true);
  RecordingCallback callback;
  service.setUpdateCallback(&callback);
  ASSERT_TRUE(service.mapManager()->addDataset(kDataset, classification).success);
  ASSERT_TRUE(service.mapManager()->activateDataset(kDataset).success);

  constexpr int kFrames = 100;
  const float focal = static_cast<float>(320.0 / std::tan(std::numbers::pi / 6.0));
  const CameraModel_<float> camera = pinholeCamera(640, 480, focal);
  const auto smoothStep = [](double s) {
    s = std::clamp(s, 0.0, 1.0);
    return s * s * (3.0 - 2.0 * s);
  };
  // Sampled from a path of 120 frames; the hand has withdrawn by its frame 108.
  const auto truth = [&](int i) {
    const double s = i / 119.0;
    const double t = i;
    const TooN::Vector<3, double> shake = TooN::makeVector(
        0.004 * (std::sin(0.31 * t) + 0.5 * std::sin(0.83 * t + 1.0)),
        0.004 * (std::sin(0.27 * t + 2.0) + 0.5 * std::sin(0.71 * t)),
        0.002 * std::sin(0.19 * t + 0.5));
    const TooN::Vector<3, double> eye =
        TooN::makeVector(-0.2 * std::sin(std::numbers::pi * s), 0.05, -0.5) + shake;
    return lookAtPose(eye, TooN::makeVector(0.0, 0.0, 1.0), 0.05 * std::sin(0.2 * t));
  };

  constexpr int kGraceFrames = 5;
  constexpr double kWrongPixels = 5.0;
  int firstTracked = -1;
  int trackedFrames = 0;
  int wrongRun = 0;
  int wrongLockFrames = 0;
  double worst = 0.0;
  for (int i = 0; i < kFrames; ++i) {
    const double s = i / 119.0;
    const double share = 0.45 * (smoothStep((s - 0.25) / 0.2) - smoothStep((s - 0.7) / 0.2));
    const Layer<unsigned char> frame =
        renderCoveredTarget(photo, share, truth(i), camera, background, 4000u + i);
    deliver(service, frame, 100 + i, camera_frame_test::kGrey, focal);
    service.update();
    ASSERT_EQ(callback.results.size(), static_cast<std::size_t>(i + 1));
    if (callback.results.back().trackingResults.empty()) {
      wrongRun = 0;
      continue;
    }
    if (firstTracked < 0) firstTracked = i;
    ++trackedFrames;
    ASSERT_EQ(service.trackerManager().trackers.size(), 1u);
    const auto& tracker =
        static_cast<const PatchTracker&>(*service.trackerManager().trackers.front());
    const double error =
        cornerErrorPixels(tracker.currentPose, truth(i), camera, photo.width, photo.height);
    worst = std::max(worst, error);
    wrongRun = error > kWrongPixels ? wrongRun + 1 : 0;
    if (wrongRun > kGraceFrames) ++wrongLockFrames;
  }
  EXPECT_GE(firstTracked, 0);
  EXPECT_LT(firstTracked, kRecognitionFrames);
  // Good tracking under the hand is kept: no frame lost once the target is found.
  EXPECT_EQ(trackedFrames, kFrames - firstTracked);
  EXPECT_EQ(wrongLockFrames, 0) << "worst " << worst << " px";
  service.setUpdateCallback(nullptr);
}

}  // namespace
}  // namespace velmar
