#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/estimators/planar_target_geometry.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/patch_tracker_test_support.h"
#include "engine/tracking/patch_tracker_sequence_test_support.h"

namespace velmar {
namespace {

using namespace patch_tracker_test;
using namespace patch_tracker_sequence_test;

// A start pose that is off on one side of the target: the true pose moved in the target's own
// frame (normalised target units, plane z = 1) by a rotation about an axis through a point of
// the plane.
struct OffStart {
  const char* name;
  TooN::Vector<3, float> axis;   // rotation vector, radians
  TooN::Vector<3, float> pivot;  // target frame
  TooN::Vector<3, float> shift;  // target frame, after the rotation
};

void PrintTo(const OffStart& c, std::ostream* out) { *out << c.name; }

Pose offsetInTarget(const Pose& truth, const OffStart& c) {
  const Pose toPivot(TooN::SO3<float>(), c.pivot);
  const Pose fromPivot(TooN::SO3<float>(), -c.pivot);
  const Pose motion = Pose(TooN::SO3<float>(), c.shift) * toPivot *
                      Pose(TooN::SO3<float>(c.axis), TooN::makeVector(0.0f, 0.0f, 0.0f)) *
                      fromPivot;
  return truth * motion;
}

// The scene every case starts from: the target, its model and the frames along the camera
// path, rendered once for the suite (the rendering does not depend on the tracker).
class PatchTrackerWrongLock : public ::testing::TestWithParam<OffStart> {
 protected:
  static constexpr int kFrames = 60;

  static Pose truth(int i) {
    const double s = i / 120.0 * 2.0 * std::numbers::pi;
    const TooN::Vector<3, double> eye =
        TooN::makeVector(0.05 * std::sin(s), 0.03 * std::sin(2.0 * s), -0.55);
    return lookAtPose(eye, TooN::makeVector(0.0, 0.0, 1.0), 0.05 * std::sin(s));
  }

  static void SetUpTestSuite() {
    target_ = new Layer<unsigned char>(targetImage("coffee.png", 360, 240));
    model_ = new Model2d(planarModel(*target_, "coffee"));
    const CameraModel_<float> camera = pinholeCamera(kFrameWidth, kFrameHeight, kFocal);
    const Layer<unsigned char> background = tracking_test::randomImage(64, 64, 17, 60, 200);
    std::mt19937 rng(5);
    frames_ = new std::vector<Layer<unsigned char>>();
    for (int i = 0; i < kFrames; ++i) {
      Layer<unsigned char> image = renderPlanar(*target_, truth(i), camera, background);
      RenderEffects effects;
      effects.noiseSigma = 2.0;
      effects.tableNoise = true;
      applyEffects(image, effects, rng);
      frames_->push_back(std::move(image));
    }
  }

  static void TearDownTestSuite() {
    delete frames_;
    delete model_;
    delete target_;
    frames_ = nullptr;
    model_ = nullptr;
    target_ = nullptr;
  }

  static Layer<unsigned char>* target_;
  static Model2d* model_;
  static std::vector<Layer<unsigned char>>* frames_;
};

Layer<unsigned char>* PatchTrackerWrongLock::target_ = nullptr;
Model2d* PatchTrackerWrongLock::model_ = nullptr;
std::vector<Layer<unsigned char>>* PatchTrackerWrongLock::frames_ = nullptr;

// Recognition hands over a pose that fits one half of the target while the opposite edge lies
// 10-20 px out. The tracker must not report such a pose as tracking for more than a few
// frames: it either pulls the pose onto the target or loses it.
TEST_P(PatchTrackerWrongLock, HalfWrongStartIsCorrectedOrLost) {
  const OffStart& c = GetParam();
  const Layer<unsigned char>& target = *target_;
  const CameraModel_<float> camera = pinholeCamera(kFrameWidth, kFrameHeight, kFocal);
  const Pose start = offsetInTarget(truth(0), c);
  const double startError = cornerErrorPixels(start, truth(0), camera, target.width, target.height);
  ASSERT_GT(startError, 9.0);
  ASSERT_LT(startError, 22.0);

  const std::shared_ptr<PatchTracker> tracker = trackerFromRecognition(3, *model_);
  tracker->start(camera, initFrom(*model_, start));
  Layer<unsigned char> mask(kFrameWidth, kFrameHeight);
  constexpr int kGraceFrames = 5;
  constexpr double kWrongPixels = 5.0;
  int wrongFrames = 0;
  int trackedFrames = 0;
  for (int i = 0; i < kFrames; ++i) {
    const KeyFrame frame = makeKeyFrame((*frames_)[static_cast<std::size_t>(i)], camera);
    const bool tracked = tracker->processFrame(makeMultiFrame(frame));
    std::fill(mask.data, mask.data + mask.width * mask.height, 0);
    tracker->paintTrackingMask(camera, mask, 3);
    tracker->postProcess(mask);
    if (!tracked) break;  // lost: the tracker manager retires it
    ++trackedFrames;
    const double error =
        cornerErrorPixels(tracker->currentPose, truth(i), camera, target.width, target.height);
    if (i >= kGraceFrames && error > kWrongPixels) ++wrongFrames;
  }
  EXPECT_EQ(wrongFrames, 0) << "start " << startError << " px off, tracked " << trackedFrames;
}

INSTANTIATE_TEST_SUITE_P(
    OneSideOff, PatchTrackerWrongLock,
    ::testing::Values(
        // Turned about the left edge: the left half fits, the right edge lies out.
        OffStart{"turned_about_left_edge", TooN::makeVector(0.0f, 0.10f, 0.0f),
                 TooN::makeVector(-0.5f, 0.0f, 1.0f), TooN::makeVector(0.0f, 0.0f, 0.0f)},
        OffStart{"turned_back_about_left_edge", TooN::makeVector(0.0f, -0.14f, 0.0f),
                 TooN::makeVector(-0.5f, 0.0f, 1.0f), TooN::makeVector(0.0f, 0.0f, 0.0f)},
        // Turned in the plane about the top-left corner: the right edge drops.
        OffStart{"rolled_about_top_left_corner", TooN::makeVector(0.0f, 0.0f, 0.04f),
                 TooN::makeVector(-0.5f, -0.33f, 1.0f), TooN::makeVector(0.0f, 0.0f, 0.0f)},
        // Turned about the top edge: the bottom edge lies out.
        OffStart{"turned_about_top_edge", TooN::makeVector(0.14f, 0.0f, 0.0f),
                 TooN::makeVector(0.0f, -0.33f, 1.0f), TooN::makeVector(0.0f, 0.0f, 0.0f)},
        // Shifted sideways as a whole.
        OffStart{"shifted_aside", TooN::makeVector(0.0f, 0.0f, 0.0f),
                 TooN::makeVector(0.0f, 0.0f, 1.0f), TooN::makeVector(0.04f, 0.0f, 0.0f)}),
    [](const ::testing::TestParamInfo<OffStart>& info) { return std::string(info.param.name); });

// A flat, dark hand slides over the target from its left edge until it covers 45 % of it, then
// withdraws. The tracker must follow the uncovered part or lose the target, never report a pose
// that is off by more than a few pixels.
TEST(PatchTrackerWrongLockOcclusion, GrowingOcclusionFromOneEdgeHoldsNoWrongPose) {
  const Layer<unsigned char> target = targetImage("astronaut.png", 300, 300);
  const Model2d model = planarModel(target, "astronaut");
  const CameraModel_<float> camera = pinholeCamera(kFrameWidth, kFrameHeight, kFocal);
  const Layer<unsigned char> background = tracking_test::randomImage(64, 64, 19, 60, 200);
  const TooN::Vector<3, double> centre = TooN::makeVector(0.0, 0.0, 1.0);
  const auto truth = [&](int i) {
    const double s = i / 119.0 * std::numbers::pi;
    return lookAtPose(TooN::makeVector(-0.2 * std::sin(s), 0.05, -0.5), centre,
                      0.05 * std::sin(0.2 * i));
  };
  std::mt19937 rng(8);
  const std::shared_ptr<PatchTracker> tracker = trackerFromRecognition(3, model);
  tracker->start(camera, initFrom(model, truth(0)));
  Layer<unsigned char> mask(kFrameWidth, kFrameHeight);
  Layer<unsigned char> covered(target.width, target.height);
  // The hand's own texture, the same in every frame.
  Layer<unsigned char> hand(target.width, target.height);
  for (int y = 0; y < target.height; ++y) {
    for (int x = 0; x < target.width; ++x) {
      hand.row(y)[x] = static_cast<unsigned char>(70.0 + 20.0 * std::sin(0.05 * x + 0.08 * y));
    }
  }
  constexpr int kFrames = 120;
  int wrongFrames = 0;
  double worst = 0.0;
  for (int i = 0; i < kFrames; ++i) {
    const double share = 0.45 * std::clamp(std::min(i / 30.0, (120 - i) / 30.0), 0.0, 1.0);
    for (int y = 0; y < target.height; ++y) {
      for (int x = 0; x < target.width; ++x) {
        covered.row(y)[x] = x < share * target.width ? hand.row(y)[x] : target.row(y)[x];
      }
    }
    Layer<unsigned char> image = renderPlanar(covered, truth(i), camera, background);
    RenderEffects effects;
    effects.noiseSigma = 2.0;
    effects.tableNoise = true;
    applyEffects(image, effects, rng);
    const KeyFrame frame = makeKeyFrame(image, camera);
    const bool tracked = tracker->processFrame(makeMultiFrame(frame));
    std::fill(mask.data, mask.data + mask.width * mask.height, 0);
    tracker->paintTrackingMask(camera, mask, 3);
    tracker->postProcess(mask);
    if (!tracked) break;
    const double error =
        cornerErrorPixels(tracker->currentPose, truth(i), camera, target.width, target.height);
    worst = std::max(worst, error);
    if (error > 5.0) ++wrongFrames;
  }
  EXPECT_EQ(wrongFrames, 0) << "worst " << worst << " px";
}

}  // namespace
}  // namespace velmar
