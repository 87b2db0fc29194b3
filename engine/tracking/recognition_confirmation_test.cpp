#include "engine/tracking/recognition_confirmation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>

#include "engine/estimators/planar_target_geometry.h"
#include "engine/foundation/compute/random_engine.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/patch_tracker_test_support.h"

namespace velmar {
namespace {

using namespace patch_tracker_test;

constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;
constexpr float kFocal = 520.0f;

// A photographed target seen at a slant, and the pose that shows it.
class RecognitionConfirmationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target = targetImage("coffee.png", 360, 240);
    model = planarModel(target, "coffee");
    ASSERT_GT(model->keyPoints.size(), 150u);
    truth = lookAtPose(TooN::makeVector(0.3, -0.1, -0.6), TooN::makeVector(0.0, 0.0, 1.0), 0.2);
    frame = renderPlanar(target, truth, camera, tracking_test::randomImage(64, 64, 11, 60, 200));
  }

  // Corner error of a homography against the true one, in frame pixels.
  double cornerError(const std::array<float, 9>& homography) const {
    const Matrix3x3f expected =
        PatchTracker::imageFromTarget(truth, camera, target.width, target.height);
    double worst = 0.0;
    for (const auto& [x, y] :
         {std::array<float, 2>{0.0f, 0.0f},
          {static_cast<float>(target.width), 0.0f},
          {static_cast<float>(target.width), static_cast<float>(target.height)},
          {0.0f, static_cast<float>(target.height)}}) {
      float ex = 0, ey = 0, gx = 0, gy = 0;
      transformPointByHomography(expected, x, y, ex, ey);
      transformPointByHomography(homography, x, y, gx, gy);
      worst = std::max(worst, std::hypot(static_cast<double>(ex - gx), ey - gy));
    }
    return worst;
  }

  CameraModel_<float> camera = pinholeCamera(kFrameWidth, kFrameHeight, kFocal);
  Layer<unsigned char> target;
  Model2d model;
  Pose truth;
  Layer<unsigned char> frame;
};

// What the confirmation must do with a handed pose. Near the reach of the first round the
// outcome turns on the estimation's random draws: either outcome is right there, so long as a
// confirmed pose is placed on the target.
enum class Outcome { Confirmed, Refused, Either };

struct PoseCase {
  const char* name;
  // Camera-frame motion applied to the true pose: translation (target-width units at about
  // 1.6 target widths away) and rotation.
  TooN::Vector<6, float> error;
  Outcome outcome;
};

void PrintTo(const PoseCase& c, std::ostream* out) { *out << c.name; }

class RecognisedPoseCase : public RecognitionConfirmationTest,
                           public ::testing::WithParamInterface<PoseCase> {};

// A pose up to about twenty pixels off (what a verification on a few descriptor inliers of a
// small, blurred target hands over) is pulled onto the target and confirmed; one 30-40 px off
// is refused. Whatever is confirmed, on either road, is the true pose within 1.5 px: a pose
// handed off the target never stays off it.
TEST_P(RecognisedPoseCase, ConfirmedOnlyOntoTheTruth) {
  const PoseCase& c = GetParam();
  engineRandomEngine().seed(3);
  const Pose handed = Pose::exp(c.error) * truth;
  const KeyFrame keyFrame = makeKeyFrame(frame, camera);
  Pose onKeyFrame = handed;
  const bool keyFrameConfirmed = confirmRecognitionOnKeyFrame(keyFrame, onKeyFrame, model);
  Pose corrected = handed;
  const RecognitionConfirmation result = confirmRecognizedPose(frame, camera, corrected, model);
  if (c.outcome != Outcome::Either) {
    const bool expected = c.outcome == Outcome::Confirmed;
    EXPECT_EQ(keyFrameConfirmed, expected);
    EXPECT_EQ(result.confirmed, expected);
  }
  EXPECT_GT(result.attempts, 100);
  if (c.outcome == Outcome::Confirmed) {
    EXPECT_GT(result.inliers, result.attempts / 2);
  }
  const auto expectOnTarget = [&](const Pose& pose, const char* road) {
    const Matrix3x3f h = PatchTracker::imageFromTarget(pose, camera, target.width, target.height);
    std::array<float, 9> homography{};
    for (std::size_t k = 0; k < 9; ++k) homography[k] = h[k];
    EXPECT_LT(cornerError(homography), 1.5) << road;
  };
  if (keyFrameConfirmed) expectOnTarget(onKeyFrame, "key frame");
  if (result.confirmed) expectOnTarget(corrected, "image");
}

INSTANTIATE_TEST_SUITE_P(
    Poses, RecognisedPoseCase,
    ::testing::Values(
        PoseCase{"exact", TooN::makeVector(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f),
                 Outcome::Confirmed},
        PoseCase{"three pixels off", TooN::makeVector(0.008f, -0.005f, 0.0f, 0.0f, 0.0f, 0.0f),
                 Outcome::Confirmed},
        PoseCase{"nine pixels aside", TooN::makeVector(0.028f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f),
                 Outcome::Confirmed},
        PoseCase{"twelve pixels below", TooN::makeVector(0.0f, 0.04f, 0.0f, 0.0f, 0.0f, 0.0f),
                 Outcome::Confirmed},
        PoseCase{"one edge ten pixels out",
                 TooN::makeVector(0.0f, 0.0f, 0.0f, 0.0f, 0.018f, 0.0f), Outcome::Confirmed},
        PoseCase{"eighteen pixels aside", TooN::makeVector(0.055f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f),
                 Outcome::Confirmed},
        PoseCase{"one edge twenty pixels out",
                 TooN::makeVector(0.0f, 0.0f, 0.0f, 0.0f, 0.035f, 0.0f), Outcome::Either},
        PoseCase{"twenty-five pixels aside",
                 TooN::makeVector(0.08f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f), Outcome::Either},
        PoseCase{"one edge thirty pixels out",
                 TooN::makeVector(0.0f, 0.0f, 0.0f, 0.0f, 0.055f, 0.0f), Outcome::Either},
        PoseCase{"thirty pixels aside", TooN::makeVector(0.095f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f),
                 Outcome::Refused},
        PoseCase{"forty pixels below", TooN::makeVector(0.0f, 0.11f, 0.0f, 0.0f, 0.0f, 0.0f),
                 Outcome::Refused}),
    [](const ::testing::TestParamInfo<PoseCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == ' ' || ch == '-') ch = '_';
      }
      return name;
    });

TEST_F(RecognitionConfirmationTest, RefinesTheHomographyOntoTheTarget) {
  engineRandomEngine().seed(5);
  const Pose handed = Pose::exp(TooN::makeVector(0.008f, -0.005f, 0.0f, 0.0f, 0.0f, 0.0f)) * truth;
  std::array<float, 9> homography =
      PatchTracker::imageFromTarget(handed, camera, target.width, target.height);
  EXPECT_GT(cornerError(homography), 2.5);
  std::vector<std::array<float, 2>> positions;
  for (const InterestPoint& point : model->keyPoints) positions.push_back(point.coordsPixel);
  ASSERT_TRUE(confirmPlanarHomography(target, positions, homography, frame).confirmed);
  EXPECT_LT(cornerError(homography), 1.0);
}

// Worst corner distance, in frame pixels, between the target drawn under two poses.
double poseCornerError(const Pose& a, const Pose& b, const CameraModel_<float>& camera, int width,
                       int height) {
  const Matrix3x3f ha = PatchTracker::imageFromTarget(a, camera, width, height);
  const Matrix3x3f hb = PatchTracker::imageFromTarget(b, camera, width, height);
  double worst = 0.0;
  for (const auto& [x, y] : {std::array<float, 2>{0.0f, 0.0f},
                             {static_cast<float>(width), 0.0f},
                             {static_cast<float>(width), static_cast<float>(height)},
                             {0.0f, static_cast<float>(height)}}) {
    float ax = 0, ay = 0, bx = 0, by = 0;
    transformPointByHomography(ha, x, y, ax, ay);
    transformPointByHomography(hb, x, y, bx, by);
    worst = std::max(worst, std::hypot(static_cast<double>(ax - bx), ay - by));
  }
  return worst;
}

// A target partly out of the frame, recognised from matches on its visible part: the handed
// pose fits that part but is turned about it, so the corners out of view are far off. The
// confirmed pose is the one handed on, and it must place the whole target.
TEST_F(RecognitionConfirmationTest, PoseOfATargetPartlyInViewIsCorrected) {
  struct Case {
    const char* name;
    float shift;     // camera-frame x translation moving the target out of the frame
    float pivot;     // normalised target x of the turn's axis (in the visible part)
    float rotation;  // in-plane turn about that axis, radians
  };
  const Case cases[] = {
      {"left part out of view", -0.55f, 0.3f, 0.06f},
      {"right part out of view", 0.65f, -0.3f, -0.06f},
      {"in view, three pixels off", 0.0f, 0.0f, 0.015f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engineRandomEngine().seed(7);
    const Pose shown = Pose::exp(TooN::makeVector(c.shift, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f)) * truth;
    const Layer<unsigned char> image =
        renderPlanar(target, shown, camera, tracking_test::randomImage(64, 64, 11, 60, 200));
    const Pose toPivot(TooN::SO3<float>(), TooN::makeVector(c.pivot, 0.0f, 1.0f));
    const Pose turn(TooN::SO3<float>(TooN::makeVector(0.0f, 0.0f, c.rotation)),
                    TooN::makeVector(0.0f, 0.0f, 0.0f));
    const Pose handed = shown * toPivot * turn * toPivot.inverse();
    const double before = poseCornerError(handed, shown, camera, target.width, target.height);
    EXPECT_GT(before, 2.5);
    Pose corrected = handed;
    const KeyFrame keyFrame = makeKeyFrame(image, camera);
    ASSERT_TRUE(confirmRecognitionOnKeyFrame(keyFrame, corrected, model));
    const double after = poseCornerError(corrected, shown, camera, target.width, target.height);
    EXPECT_LT(after, 1.5) << "handed " << before << " px off";
  }
}

TEST_F(RecognitionConfirmationTest, MirroredOutlineRefusedWhateverItPlaces) {
  // The true homography followed by a left-right flip of the target: the frame shows the
  // target mirrored there, so every point would be placed, yet no front view looks like that.
  std::vector<std::array<float, 2>> positions;
  for (const InterestPoint& point : model->keyPoints) positions.push_back(point.coordsPixel);
  const Matrix3x3f h = PatchTracker::imageFromTarget(truth, camera, target.width, target.height);
  const float w = static_cast<float>(target.width);
  // H * [-1 0 w; 0 1 0; 0 0 1]
  std::array<float, 9> mirrored = {-h[0], h[1], h[0] * w + h[2], -h[3], h[4], h[3] * w + h[5],
                                   -h[6], h[7], h[6] * w + h[8]};
  Layer<unsigned char> flipped(target.width, target.height);
  for (int y = 0; y < target.height; ++y) {
    for (int x = 0; x < target.width; ++x) flipped.row(y)[x] = target.row(y)[target.width - 1 - x];
  }
  EXPECT_FALSE(isOutlineFrontFacing(mirrored, w, static_cast<float>(target.height)));
  EXPECT_FALSE(confirmPlanarHomography(flipped, positions, mirrored, frame).confirmed);
}

TEST(OutlineFrontFacing, TableOfOutlines) {
  struct Case {
    const char* name;
    std::array<float, 9> homography;
    bool frontFacing;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, true},
      {"negated (same map)", {-1, 0, 0, 0, -1, 0, 0, 0, -1}, true},
      {"rotated half a turn", {-1, 0, 300, 0, -1, 200, 0, 0, 1}, true},
      {"perspective", {1, 0.2f, 10, 0, 1.1f, 5, 0.001f, 0, 1}, true},
      {"mirrored in x", {-1, 0, 300, 0, 1, 0, 0, 0, 1}, false},
      {"mirrored in y", {1, 0, 0, 0, -1, 300, 0, 0, 1}, false},
      {"horizon through the target", {1, 0, 0, 0, 1, 0, -0.01f, 0, 1}, false},
      {"collapsed", {1, 0, 0, 1, 0, 0, 0, 0, 1}, false},
      {"not finite", {1, 0, nan, 0, 1, 0, 0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isOutlineFrontFacing(c.homography, 200.0f, 100.0f), c.frontFacing) << c.name;
  }
}

}  // namespace
}  // namespace velmar
