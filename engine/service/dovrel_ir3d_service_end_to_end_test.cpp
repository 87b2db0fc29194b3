// End to end: a photograph becomes a classification dataset on the service's registry; frames
// rendered from it along a known camera path reach the service as the camera service delivers
// them (NV12 and RGBA, 1280 x 720, copied after the delivery); the target is recognised, then
// tracked in every later frame.
#include <gtest/gtest.h>

#include <TooN/TooN.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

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
// the target's distance, and rotation angle. Measured: 6.3 % and 3.5 degrees on the frame of
// recognition (the recognised pose itself), at most 5.1 % and 2.9 degrees on later frames. The
// patch tracker seeded at the true pose on the same frames stays within 3.5 % and 2 degrees:
// this path, with the camera 1.6 to 1.8 target widths away and rolling, is harder than the
// patch tracker's own sequences.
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

}  // namespace
}  // namespace velmar
