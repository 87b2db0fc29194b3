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

struct SequenceStats {
  int lostFrames = 0;
  double worstTranslation = 0.0;  // relative to the target distance
  double worstRotation = 0.0;     // degrees
  double meanTranslation = 0.0;
  double meanRotation = 0.0;
};

// Runs the tracker over the frames the way the tracker manager does: process, paint the shared
// mask, read it back.
template <class Render>
SequenceStats runSequence(PatchTracker& tracker, int frames, const CameraModel_<float>& camera,
                          const std::function<Pose(int)>& truth, Render render,
                          const TooN::Vector<3, float>& targetCentre) {
  SequenceStats stats;
  Layer<unsigned char> mask(kFrameWidth, kFrameHeight);
  for (int i = 0; i < frames; ++i) {
    const KeyFrame frame = makeKeyFrame(render(i), camera);
    const bool tracked = tracker.processFrame(makeMultiFrame(frame));
    std::fill(mask.data, mask.data + mask.width * mask.height, 0);
    tracker.paintTrackingMask(camera, mask, 3);
    tracker.postProcess(mask);
    if (!tracked) {
      ++stats.lostFrames;
      continue;
    }
    const double translation =
        relativeTranslationError(tracker.currentPose, truth(i), targetCentre);
    const double rotation = rotationErrorDegrees(tracker.currentPose, truth(i));
    stats.worstTranslation = std::max(stats.worstTranslation, translation);
    stats.worstRotation = std::max(stats.worstRotation, rotation);
    stats.meanTranslation += translation / frames;
    stats.meanRotation += rotation / frames;
  }
  return stats;
}

// A textured planar target along a smooth camera path with noise, a stretch of blur and a
// partial occlusion: the tracker keeps it in every frame with sub-percent pose errors.
TEST(PatchTrackerSequence, PlanarTargetFollowedThroughNoiseBlurAndOcclusion) {
  const Layer<unsigned char> target = targetImage("coffee.png", 360, 240);
  const Model2d model = planarModel(target, "coffee");
  ASSERT_GT(model->keyPoints.size(), 150u);
  const CameraModel_<float> camera = pinholeCamera(kFrameWidth, kFrameHeight, kFocal);
  const Layer<unsigned char> background = tracking_test::randomImage(64, 64, 11, 60, 200);
  const TooN::Vector<3, double> centre = TooN::makeVector(0.0, 0.0, 1.0);
  const auto truth = [&](int i) {
    const double s = i / 300.0 * 2.0 * std::numbers::pi;
    const TooN::Vector<3, double> eye = TooN::makeVector(
        0.25 * std::sin(s), 0.15 * std::sin(2.0 * s), 1.0 - (1.5 + 0.25 * std::sin(1.5 * s)));
    return lookAtPose(eye, centre + TooN::makeVector(0.03 * std::cos(s), 0.0, 0.0),
                      0.15 * std::sin(s));
  };
  std::mt19937 rng(2026);
  const auto render = [&](int i) {
    Layer<unsigned char> frame = renderPlanar(target, truth(i), camera, background);
    RenderEffects effects;
    effects.noiseSigma = 3.0;
    effects.tableNoise = true;
    effects.blur = i >= 100 && i < 130;
    if (i >= 160 && i < 220) {
      effects.occluderX = 320;
      effects.occluderY = 120;
      effects.occluderWidth = 90;
      effects.occluderHeight = 260;
    }
    applyEffects(frame, effects, rng);
    return frame;
  };

  const std::shared_ptr<PatchTracker> tracker = trackerFromRecognition(3, model);
  // Recognition hands over a pose that is slightly off.
  const Pose start =
      Pose::exp(TooN::makeVector(0.01f, -0.01f, 0.02f, 0.01f, 0.01f, -0.01f)) * truth(0);
  tracker->start(camera, initFrom(model, start));
  const SequenceStats stats =
      runSequence(*tracker, 300, camera, truth, render, TooN::makeVector(0.0f, 0.0f, 1.0f));
  // Measured: worst 1.07 % and 0.62 degrees, mean 0.42 % and 0.22 degrees.
  EXPECT_EQ(stats.lostFrames, 0);
  EXPECT_LT(stats.worstTranslation, 0.015);
  EXPECT_LT(stats.worstRotation, 1.0);
  EXPECT_LT(stats.meanTranslation, 0.006);
  EXPECT_LT(stats.meanRotation, 0.3);
}

// A label wrapped around a cylinder, seen by a camera that circles part of the way around it and
// moves up and down, with noise: the tracker keeps it in every frame.
TEST(PatchTrackerSequence, CylinderTargetFollowedAroundItsAxis) {
  const Layer<unsigned char> label = targetImage("chelsea.png", 360, 160);
  const Model2d model = cylinderModel(label, "chelsea");
  ASSERT_GT(model->keyPoints.size(), 150u);
  const CylinderGeometry geometry(label.width, label.height, model->info.baseCircumference);
  const CameraModel_<float> camera = pinholeCamera(kFrameWidth, kFrameHeight, kFocal);
  const Layer<unsigned char> background = tracking_test::randomImage(64, 64, 13, 60, 200);
  const double middle = geometry.halfHeight;
  const auto truth = [&](int i) {
    const double s = i / 200.0 * 2.0 * std::numbers::pi;
    const double angle = 0.35 * std::sin(s);
    const double distance = 0.75 + 0.08 * std::sin(2.0 * s);
    const TooN::Vector<3, double> eye = TooN::makeVector(
        distance * std::sin(angle), distance * std::cos(angle), middle + 0.08 * std::sin(3.0 * s));
    return lookAtPose(eye, TooN::makeVector(0.0, 0.0, middle), 0.1 * std::sin(s),
                      TooN::makeVector(0.0, 0.0, -1.0));
  };
  std::mt19937 rng(77);
  const auto render = [&](int i) {
    Layer<unsigned char> frame = renderCylinder(label, geometry, truth(i), camera, background);
    RenderEffects effects;
    effects.noiseSigma = 3.0;
    effects.tableNoise = true;
    applyEffects(frame, effects, rng);
    return frame;
  };

  const std::shared_ptr<PatchTracker> tracker = trackerFromRecognition(4, model);
  tracker->start(camera, initFrom(model, truth(0)));
  const SequenceStats stats = runSequence(*tracker, 200, camera, truth, render,
                                          TooN::makeVector(0.0f, 0.0f, static_cast<float>(middle)));
  // Measured: worst 2.5 % and 1.57 degrees, mean 0.94 % and 0.54 degrees.
  EXPECT_EQ(stats.lostFrames, 0);
  EXPECT_LT(stats.worstTranslation, 0.03);
  EXPECT_LT(stats.worstRotation, 2.0);
  EXPECT_LT(stats.meanTranslation, 0.015);
  EXPECT_LT(stats.meanRotation, 1.0);
}

}  // namespace
}  // namespace velmar
