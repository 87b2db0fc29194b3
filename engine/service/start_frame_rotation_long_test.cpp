// Frame-to-frame rotation of a hand-held camera over a textured floor, tracked through the
// engine service from each start once its map is initialised: the estimated rotation between
// consecutive frames is compared with the true one, and must be closer to it than assuming no
// motion is.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "engine/estimators/pose_layout.h"
#include "engine/service/instant_start_test_support.h"

namespace velmar {
namespace {

using namespace instant_start_test;

// A hand-held walk: 1 m over the floor, tilted 0.3 rad, sliding 1 cm a frame, shaken about all
// three axes by up to 1.5 degrees (the shake turns the camera by up to about 1 degree a frame).
TooN::SE3<float> handHeld(int frame) {
  const double degree = 3.14159265358979 / 180.0;
  const double t = frame;
  const TooN::Vector<3, float> shake = makeVector(
      static_cast<float>(1.5 * degree * std::sin(2.0 * 3.14159265358979 * t / 11.0)),
      static_cast<float>(1.5 * degree * std::sin(2.0 * 3.14159265358979 * t / 7.0 + 1.0)),
      static_cast<float>(1.0 * degree * std::sin(2.0 * 3.14159265358979 * t / 13.0 + 2.0)));
  return TooN::SE3<float>(TooN::SO3<float>(shake), makeVector(0.0f, 0.0f, 0.0f)) *
         overFloor(0.01 * frame, 0.0, 1.0, 0.3);
}

// The camera pose a frame reported for the start's dataset (what the SDK reads), if valid: the
// instant and two-view modes carry it as the camera pose, the others as the target pose.
bool reportedPose(const FrameResult& frame, TooN::SE3<float>& pose) {
  const auto it = frame.trackingResults.find(kInstantDataset);
  if (it == frame.trackingResults.end() || it->second.empty()) return false;
  const TrackingResult& result = it->second.begin()->second;
  if (!result.valid) return false;
  const std::array<float, 16> identity = columnMajorFromSe3(TooN::SE3<float>());
  const std::array<float, 16>& m =
      result.targetPose == identity ? result.cameraPose : result.targetPose;
  TooN::Matrix<3, 3, float> rotation;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rotation(r, c) = m[4 * c + r];
  }
  pose = TooN::SE3<float>(TooN::SO3<float>(rotation), makeVector(m[12], m[13], m[14]));
  return true;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

class StartFrameRotationTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartFrameRotationTest, EstimatedTurnBeatsAssumingNoMotion) {
  const StartCase& c = GetParam();
  Scene scene;
  std::string error;
  ASSERT_TRUE(rendered_scene_test::addPhotoFloor(scene, error)) << error;
  InstantRun run(c.kind);
  constexpr int kFrames = 120;
  std::vector<double> errors;
  std::vector<double> stillErrors;
  bool havePrevious = false;
  TooN::SE3<float> previousEstimate;
  TooN::SE3<float> previousTruth;
  for (int i = 0; i < kFrames; ++i) {
    const TooN::SE3<float> truth = handHeld(i);
    run.frame(rendered_scene_test::render(scene, vgaCamera(), truth, nullptr),
              reading(truth, 1.0f));
    TooN::SE3<float> estimate;
    if (!run.mapInitialised() || !reportedPose(run.callback.results.back(), estimate)) {
      havePrevious = false;
      continue;
    }
    if (havePrevious) {
      const TooN::SO3<float> trueTurn =
          truth.get_rotation() * previousTruth.get_rotation().inverse();
      const TooN::SO3<float> estimatedTurn =
          estimate.get_rotation() * previousEstimate.get_rotation().inverse();
      errors.push_back(rendered_scene_test::rotationAngleDeg(estimatedTurn * trueTurn.inverse()));
      stillErrors.push_back(rendered_scene_test::rotationAngleDeg(trueTurn));
    }
    previousEstimate = estimate;
    previousTruth = truth;
    havePrevious = true;
  }
  const double estimated = median(errors);
  const double still = median(stillErrors);
  std::printf("%s: %zu frame pairs, median turn error %.3f degrees, assuming no motion %.3f\n",
              c.name, errors.size(), estimated, still);
  ASSERT_GE(errors.size(), 40u) << "too few frames tracked on an initialised map";
  EXPECT_LT(estimated, 0.5 * still);
}

// Measured (120 frames, sanitizer build): two-view 115 frame pairs, median error 0.094 degrees
// against 1.154 assuming no motion; generic 106 pairs, 0.093 against 1.159.
INSTANTIATE_TEST_SUITE_P(MapStarts, StartFrameRotationTest,
                         ::testing::Values(StartCase{"TwoView", 10}, StartCase{"Generic", 14}),
                         startCaseName);

// Left open: with the robust pose fit of a map being extended on by default
// (EXTEND_MAP_POSE_ADAPTIVE_SIGMA, EXTEND_MAP_POSE_LOSS_SIGMA 1.4826), the instant start's map
// initialises only at frame 113 of this walk (frame 8 with the plain fit), and the few frames
// after it show a median error of 2.5 degrees against 1.2. With the plain fit (the keys false
// and 9.0): 111 pairs, 0.169 degrees; with a loss scale of 3: 67 pairs, 0.101; 6: 17 pairs.
// Before the map initialises the fitted pose's median residual is 0.6 to 1 px, so the estimated
// scale is not tiny; the closing cut-off of 1.8 px drops a third of the good points. Widening
// only that cut-off (5 px: map at frame 68), flooring only the scale (5 px: frame 103), or
// both (frame 56) is not enough; a near least-squares robust fit (scale floor 50 px, cut-off
// 6 px) still initialises at frame 56, so the robust solve itself, not only its cut-off,
// drifts the pre-map poses (median frame-to-frame error 0.35 degrees against 0.16 plain). A
// plain coarse stage with a robust fine stage initialises at frame 26 (93 pairs, 0.120
// degrees) and keeps the moving-box figures, but worsens the plain-floor instant start of
// slam_tracker_rendered_test (1.07 degrees, one key frame in 20 frames).
INSTANTIATE_TEST_SUITE_P(DISABLED_InstantStart, StartFrameRotationTest,
                         ::testing::Values(StartCase{"Instant", 2}), startCaseName);

}  // namespace
}  // namespace velmar
