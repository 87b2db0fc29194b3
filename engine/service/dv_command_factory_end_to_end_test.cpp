// End to end by commands only: a classification of three photographs is registered, limited
// and activated through the factory's commands on a synchronous service; frames rendered from
// one photograph along a known camera path arrive as NV12 deliveries; the tracked target's box
// comes back through the bounding-box command in camera pixels; deactivation and destruction
// go through commands too.
#include <gtest/gtest.h>

#include <TooN/TooN.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/estimators/planar_target_geometry.h"
#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/recognition/target_classification.h"
#include "engine/recognition/target_image_reader.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "engine/service/dv_command_factory.h"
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
constexpr int kDataset = 3;
constexpr int kFrames = 24;
constexpr int kRecognitionFrames = 5;
// Pose bounds as in the service's own end-to-end test on this path: camera-centre distance
// over the target's distance, and rotation angle.
constexpr double kTranslationBound = 0.08;
constexpr double kRotationBoundDegrees = 5.0;
// Each side of the answered box against the box of the target corners projected under the
// true pose, in camera pixels (the box spans several hundred pixels). Measured: at most 3.
constexpr int kBoxBound = 6;

std::shared_ptr<ZTMTClassification> threePhotographs() {
  std::vector<Model2d> models;
  for (const char* name : {"coffee.png", "astronaut.png", "chelsea.png"}) {
    EXPECT_TRUE(readImageFile(photos::photoPath(name), models)) << name;
  }
  auto classification = std::make_shared<ZTMTClassification>();
  EXPECT_TRUE(classification->buildClassification(models, 0));
  return classification;
}

class CommandEndToEnd : public ::testing::Test {
 protected:
  ReturnStatus run(const std::function<std::unique_ptr<DvBaseCommand>(StatusCallback)>& make) {
    std::optional<ReturnStatus> answer;
    service.enqueueCommand(make([&](ReturnStatus status) { answer = status; }));
    service.update();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(ReturnStatus{false, "no answer"});
  }

  DovrelIr3dService service{true};
  DvCommandFactory* factory = service.commandFactory();
  RecordingCallback callback;
};

TEST_F(CommandEndToEnd, ClassificationRegisteredByCommandsIsTrackedAndBoxedInCameraPixels) {
  engineRandomEngine().seed(43);
  Layer<unsigned char> photo;
  std::string error;
  ASSERT_TRUE(photos::loadPhoto("coffee.png", photo, true, error)) << error;
  service.setUpdateCallback(&callback);
  const CameraModel_<float> camera = pinholeCamera(kWidth, kHeight, kFocal);
  const Layer<unsigned char> background = tracking_test::randomImage(64, 64, 17, 60, 200);
  const TooN::Vector<3, double> centre = TooN::makeVector(0.0, 0.0, 1.0);
  const auto truth = [&](int i) {
    const double s = i / static_cast<double>(kFrames) * std::numbers::pi * 0.5;
    const TooN::Vector<3, double> eye =
        TooN::makeVector(0.2 * std::sin(s), 0.1 * std::sin(2.0 * s), -0.6 - 0.2 * std::sin(s));
    return lookAtPose(eye, centre, 0.1 * std::sin(s));
  };
  std::mt19937 rng(43);
  const auto frameAt = [&](int i) {
    Layer<unsigned char> frame = renderPlanar(photo, truth(i), camera, background);
    RenderEffects effects;
    effects.noiseSigma = 2.0;
    applyEffects(frame, effects, rng);
    return frame;
  };

  // Commands run once a delivery was prepared.
  deliver(service, frameAt(0), 100, camera_frame_test::kNv12, kFocal);
  const auto classification = threePhotographs();
  ASSERT_EQ(classification->targetNames().size(), 3u);
  EXPECT_TRUE(run([&](StatusCallback done) {
                return factory->createSetDatasetCommand(kDataset, classification, std::move(done));
              }).success);
  EXPECT_TRUE(run([&](StatusCallback done) {
                return factory->createSetMaxNumberOfTargetsCommand(kDataset, 2, std::move(done));
              }).success);
  EXPECT_EQ(classification->targetLimit, 2);
  EXPECT_TRUE(run([&](StatusCallback done) {
                return factory->createActivateDatasetCommand(kDataset, std::move(done));
              }).success);

  int firstTracked = -1;
  int worstBoxError = 0;
  for (int i = 1; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    deliver(service, frameAt(i), 100 + i, camera_frame_test::kNv12, kFocal);
    service.update();
    const FrameResult& result = callback.results.back();
    if (result.trackingResults.empty()) {
      EXPECT_EQ(firstTracked, -1) << "lost after frame " << firstTracked;
      continue;
    }
    if (firstTracked < 0) firstTracked = i;
    ASSERT_EQ(service.trackerManager().trackers.size(), 1u);
    auto& tracker = static_cast<PatchTracker&>(*service.trackerManager().trackers.front());
    EXPECT_LT(
        relativeTranslationError(tracker.currentPose, truth(i), TooN::makeVector(0.0f, 0.0f, 1.0f)),
        kTranslationBound);
    EXPECT_LT(rotationErrorDegrees(tracker.currentPose, truth(i)), kRotationBoundDegrees);

    // Run at once after the update, as a module's direct call: the box of this frame.
    std::optional<BoundingBoxes> boxes;
    service.executeCommand(
        factory->createGetBoundingBoxesCommand([&](BoundingBoxes answer) { boxes = answer; }));
    ASSERT_TRUE(boxes.has_value());
    ASSERT_EQ(boxes->size(), 1u);
    const zentavio::sdk::Rectangle<int> box = boxes->begin()->second;
    std::array<int32_t, 4> expected{};
    projectTargetBoundingBox(expected, camera, truth(i), photo.width, photo.height);
    const std::array<int, 4> answered{box.x, box.y, box.width, box.height};
    for (std::size_t k = 0; k < 4; ++k) {
      worstBoxError = std::max(worstBoxError, std::abs(answered[k] - expected[k]));
      EXPECT_NEAR(answered[k], expected[k], kBoxBound) << "element " << k;
    }
  }
  EXPECT_GE(firstTracked, 0);
  EXPECT_LT(firstTracked, kRecognitionFrames);
  RecordProperty("worstBoxError", worstBoxError);  // pixels

  // Deactivated by command: the next result has no tracking results.
  EXPECT_TRUE(run([&](StatusCallback done) {
                return factory->createDeactivateDatasetCommand(kDataset, std::move(done));
              }).success);
  deliver(service, frameAt(kFrames - 1), 200, camera_frame_test::kNv12, kFocal);
  service.update();
  EXPECT_TRUE(callback.results.back().trackingResults.empty());

  // Made extended by command, destroyed, set again under the same id: no longer extended.
  TargetTrackingProperties extended;
  extended.targetName = "*";
  extended.extended = true;
  EXPECT_TRUE(run([&](StatusCallback done) {
                return factory->createChangeDatasetPropertiesForTargetCommand(kDataset, extended,
                                                                              std::move(done));
              }).success);
  const std::string name = classification->targetNames().front();
  EXPECT_TRUE(service.mapManager()->isTargetExtended(kDataset, name));
  EXPECT_TRUE(run([&](StatusCallback done) {
                return factory->createDestroyDatasetCommand(kDataset, std::move(done));
              }).success);
  EXPECT_TRUE(run([&](StatusCallback done) {
                return factory->createSetDatasetCommand(kDataset, classification, std::move(done));
              }).success);
  EXPECT_FALSE(service.mapManager()->isTargetExtended(kDataset, name));
  service.setUpdateCallback(nullptr);
}

}  // namespace
}  // namespace velmar
