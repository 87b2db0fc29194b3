// End to end on a rendered room with a map built from the truth: the window around a new
// frame's true pose, and the re-finding of its points in that frame.

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/features/hamming_distance.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/slam/descriptor_matcher.h"
#include "engine/slam/map_point_refinding.h"
#include "engine/slam/sliding_window.h"

namespace velmar {
namespace {

using rendered_scene_test::PreparedFrame;
using rendered_scene_test::Scene;
using rendered_scene_test::Vector3d;
using TooN::makeVector;

CameraModel_<float> vgaCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  return camera;
}

Vector3d keyFrameCentre(int i) {
  const double s = static_cast<double>(i) / 29.0;
  return makeVector(-1.45 + 2.9 * s, -0.1 + 0.1 * std::sin(6.0 * s), -0.6 + 0.15 * std::cos(5.0 * s));
}

TooN::SE3<float> lookingFrom(const Vector3d& centre) {
  return rendered_scene_test::lookAtPose(centre, makeVector(0.6 * centre[0], 0.3, 3.0), 0.0,
                                         makeVector(0.0, -1.0, 0.0));
}

TooN::Vector<3, float> centreOf(const TooN::SE3<float>& pose) {
  return -(pose.get_rotation().inverse() * pose.get_translation());
}

class SlamRenderedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    scene_ = new Scene;
    if (!rendered_scene_test::addRoom(*scene_, error)) {
      error_ = new std::string(error);
      return;
    }
    std::vector<TooN::SE3<float>> poses;
    for (int i = 0; i < 30; ++i) poses.push_back(lookingFrom(keyFrameCentre(i)));
    map_ = new Map;
    frames_ = new std::vector<PreparedFrame>;
    rendered_scene_test::buildGroundTruthMap(*scene_, vgaCamera(), poses, *map_, *frames_);
  }
  static void TearDownTestSuite() {
    delete frames_;
    delete map_;
    delete scene_;
    delete error_;
  }
  void SetUp() override {
    if (error_ != nullptr) GTEST_FAIL() << *error_;
  }

  // A frame 0.2 m off key frame 14's centre, rendered with the room's own lighting.
  static TooN::SE3<float> newFramePose() {
    return lookingFrom(keyFrameCentre(14) + makeVector(0.0, -0.12, 0.16));
  }

  static Scene* scene_;
  static Map* map_;
  static std::vector<PreparedFrame>* frames_;
  static std::string* error_;
};

Scene* SlamRenderedTest::scene_ = nullptr;
Map* SlamRenderedTest::map_ = nullptr;
std::vector<PreparedFrame>* SlamRenderedTest::frames_ = nullptr;
std::string* SlamRenderedTest::error_ = nullptr;

TEST_F(SlamRenderedTest, GroundTruthMapHasTheExpectedSize) {
  MapReader reader(*map_);
  EXPECT_TRUE(reader.isEnabled());
  EXPECT_EQ(reader.keyFrames().size(), 30u);
  EXPECT_GT(reader.mapPoints().size(), 2000u);
  EXPECT_LT(reader.scales().xMin, reader.scales().xMax);
  // Every point lies on a surface of the scene and is seen at least twice.
  for (const MapPoint& point : reader.mapPoints()) {
    ASSERT_GE(reader.observationsOfPoint(point).size(), 2u);
  }
}

struct RefindResult {
  int attempted = 0;
  int found = 0;
  int accurate = 0;
  int fineFound = 0;  // of points whose source level is 0
  int fineAccurate = 0;
  // Points with some feature within 2 px of their true projection, and those among them where
  // such a feature's descriptor lies below the matching threshold from one of the point's
  // views (what re-finding can take at all), and how many of the latter it re-found there.
  int featureNearTruth = 0;
  int matchable = 0;
  int matchableAccurate = 0;
};

constexpr int kRefindThreshold = 60;

// True when a feature of `frame` within 2 px of `truth` matches one of the point's views.
bool matchableAt(const KeyFrame& frame, const SDTrackingPoint& point,
                 const TooN::Vector<2, float>& truth, bool& featureNear) {
  featureNear = false;
  bool matchable = false;
  for (const std::shared_ptr<FeaturePoint>& feature : frame->featurePoints) {
    const TooN::Vector<2, float> position =
        TooN::makeVector(feature->coordsPixel[0], feature->coordsPixel[1]);
    if (!(TooN::norm(position - truth) <= 2.0f)) continue;
    featureNear = true;
    for (const PointObservation& view : point.observations) {
      const int bytes = static_cast<int>(std::min(view.descriptor.size(), feature->descriptor.size()));
      if (bytes == 32 && hammingDistance(view.descriptor.data(), feature->descriptor.data(), bytes) <
                             kRefindThreshold) {
        matchable = true;
      }
    }
  }
  return matchable;
}

// Predicts the window's visible points at `truePose` with up to 2 px of noise and re-finds
// them in `frame`; accuracy against the true projection.
RefindResult refindWindowPoints(SlidingWindow& window, const PreparedFrame& frame,
                                const TooN::SE3<float>& truePose, const Layer<float>* depth) {
  const CameraModel_<float> camera = vgaCamera();
  std::mt19937 random(5);
  std::uniform_real_distribution<float> noise(-2.0f, 2.0f);
  std::vector<std::shared_ptr<SDTrackingPoint>> visible;
  std::vector<TooN::Vector<2, float>> truth;
  for (const std::shared_ptr<SDTrackingPoint>& point : window.trackingPointList()) {
    if (!point->project(truePose, camera)) continue;
    const int x = static_cast<int>(std::lround(point->pixProjected[0]));
    const int y = static_cast<int>(std::lround(point->pixProjected[1]));
    if (x < 0 || y < 0 || x >= 640 || y >= 480) continue;
    if (depth != nullptr) {  // hidden behind another surface: not visible
      const float surface = depth->row(y)[x];
      if (!(std::fabs(surface - point->projPt[2]) < 0.02f * point->projPt[2])) continue;
    }
    truth.push_back(point->pixProjected);
    point->pixProjected += TooN::makeVector(noise(random), noise(random));
    visible.push_back(point);
  }
  std::vector<bool> matchable(visible.size(), false);
  RefindResult result;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    bool featureNear = false;
    matchable[i] = matchableAt(frame.keyFrame, *visible[i], truth[i], featureNear);
    result.featureNearTruth += featureNear;
    result.matchable += matchable[i];
  }
  std::array<int, 4> foundPerLevel{};
  refindMapPointsInKeyFrame(foundPerLevel, frame.keyFrame, visible, 16, kRefindThreshold, 0.82f,
                            true, true, nullptr);
  result.attempted = static_cast<int>(visible.size());
  for (std::size_t i = 0; i < visible.size(); ++i) {
    if (!visible[i]->found) continue;
    ++result.found;
    const bool accurate = TooN::norm(visible[i]->pixFound - truth[i]) <= 2.0f;
    result.accurate += accurate;
    result.matchableAccurate += matchable[i] && accurate;
    if (visible[i]->mapPoint()->sourceLevel == 0) {
      ++result.fineFound;
      result.fineAccurate += accurate;
    }
  }
  return result;
}

TEST_F(SlamRenderedTest, WindowAroundANewFrameAndRefinding) {
  const TooN::SE3<float> pose = newFramePose();
  SlidingWindow window(map_);
  window.setReferencePose(pose);
  window.update();

  std::size_t nearest = 0;
  for (std::size_t i = 1; i < frames_->size(); ++i) {
    if (TooN::norm(centreOf((*frames_)[i].truePose) - centreOf(pose)) <
        TooN::norm(centreOf((*frames_)[nearest].truePose) - centreOf(pose))) {
      nearest = i;
    }
  }
  EXPECT_NEAR(TooN::norm(centreOf((*frames_)[nearest].truePose) - centreOf(pose)), 0.2f, 0.02f);
  EXPECT_TRUE(window.keyFrameSet().count((*frames_)[nearest].keyFrame));
  EXPECT_EQ(window.keyFrameSet().size(), 5u);

  Layer<float> depth;
  Layer<unsigned char> image = rendered_scene_test::render(*scene_, vgaCamera(), pose, &depth);
  const PreparedFrame frame = rendered_scene_test::prepareFrame(image, vgaCamera(), pose);
  const RefindResult result = refindWindowPoints(window, frame, pose, &depth);
  ASSERT_GT(result.attempted, 300);
  // Re-finding can only take a feature that the detector placed at the point: about half of
  // the visible points have one within 2 px of their true projection (the detector's 20-pixel
  // border at the point's level, a stronger corner a few pixels away winning the suppression,
  // the coarse levels' 4 and 8 px grid), and some of those carry a descriptor too far from
  // every view. Where a matching feature is there, re-finding mostly takes it; positions of
  // points from level 0 are accurate, points from the coarse levels carry their grid.
  const double foundRate = static_cast<double>(result.found) / result.attempted;
  const double fineAccurateRate = static_cast<double>(result.fineAccurate) / result.fineFound;
  const double matchableRate = static_cast<double>(result.matchable) / result.attempted;
  const double matchableTakenRate =
      static_cast<double>(result.matchableAccurate) / result.matchable;
  RecordProperty("found_rate", std::to_string(foundRate));
  RecordProperty("accurate_rate",
                 std::to_string(static_cast<double>(result.accurate) / result.found));
  RecordProperty("feature_near_truth_rate",
                 std::to_string(static_cast<double>(result.featureNearTruth) / result.attempted));
  RecordProperty("matchable_rate", std::to_string(matchableRate));
  RecordProperty("matchable_taken_rate", std::to_string(matchableTakenRate));
  EXPECT_GE(foundRate, 0.4) << result.found << " of " << result.attempted;
  EXPECT_GE(fineAccurateRate, 0.93) << result.fineAccurate << " of " << result.fineFound;
  EXPECT_GE(matchableTakenRate, 0.85) << result.matchableAccurate << " of " << result.matchable;
}

TEST_F(SlamRenderedTest, RepeatingTextureWhereTheMapHasNoneFindsAlmostNothing) {
  const TooN::SE3<float> pose = newFramePose();
  SlidingWindow window(map_);
  window.setReferencePose(pose);
  window.update();
  Scene gravel;
  std::string error;
  ASSERT_TRUE(gravel.add("gravel.png", makeVector(-4.0, -3.0, 4.0), makeVector(8.0, 0.0, 0.0),
                         makeVector(0.0, 6.0, 0.0), error))
      << error;
  const TooN::SE3<float> gravelPose = lookingFrom(makeVector(0.0, 0.0, 0.0));
  Layer<unsigned char> image = rendered_scene_test::render(gravel, vgaCamera(), gravelPose, nullptr);
  const PreparedFrame frame = rendered_scene_test::prepareFrame(image, vgaCamera(), gravelPose);
  ASSERT_GT(frame.keyFrame->featurePoints.size(), 500u);
  const RefindResult result = refindWindowPoints(window, frame, pose, nullptr);
  ASSERT_GT(result.attempted, 300);
  EXPECT_LT(static_cast<double>(result.found) / result.attempted, 0.02)
      << result.found << " of " << result.attempted;
}

TEST_F(SlamRenderedTest, CandidatesAtTheTruePoseAreVisibleAndSpread) {
  const TooN::SE3<float> pose = newFramePose();
  SlidingWindow window(map_);
  DescriptorMatcher matcher(&window, true);
  matcher.setCameraModel(vgaCamera(), 1.0f);
  matcher.selectCandidates(pose, UpdateWindowPose, true);
  matcher.selectCandidates(pose, 0, false);
  const auto& candidates = matcher.candidates();
  ASSERT_GT(candidates.size(), 200u);
  Layer<float> depth;
  rendered_scene_test::render(*scene_, vgaCamera(), pose, &depth);
  int unhidden = 0;
  std::vector<int> perCell(16 * 12, 0);
  for (const auto& point : candidates) {
    ASSERT_TRUE(point->project(pose, vgaCamera()));
    const int x = std::min(static_cast<int>(point->pixProjected[0]), 639);
    const int y = std::min(static_cast<int>(point->pixProjected[1]), 479);
    unhidden += std::fabs(depth.row(y)[x] - point->projPt[2]) < 0.05f * point->projPt[2];
    ++perCell[static_cast<std::size_t>((y / 40) * 16 + x / 40)];
  }
  RecordProperty("candidates", std::to_string(candidates.size()));
  EXPECT_GE(static_cast<double>(unhidden) / static_cast<double>(candidates.size()), 0.9);
  const long occupied = std::count_if(perCell.begin(), perCell.end(), [](int n) { return n > 0; });
  RecordProperty("occupied_cells", std::to_string(occupied));
  EXPECT_GE(occupied, 100);
  // A cell holds at most three candidates per level.
  EXPECT_LE(*std::max_element(perCell.begin(), perCell.end()), 12);
}


// A photograph and the same photograph after a small known homography (the camera a few
// percent nearer and slightly turned): the first view's features become points predicted in
// the second with up to 2 px of noise and are re-found there. The detector re-places only
// part of its corners after such a change, which bounds what re-finding can find.
TEST(RefindingOnAPhotographTest, FeaturesOfOneViewAreFoundInTheNext) {
  Layer<unsigned char> photo;
  std::string error;
  ASSERT_TRUE(photos::loadPhoto("motorcycle_left.png", photo, true, error)) << error;
  ASSERT_GE(photo.width, 640);
  ASSERT_GE(photo.height, 480);
  const double left = (photo.width - 640) / 2.0;
  const double top = (photo.height - 480) / 2.0;
  // Second view from first-view pixels, about the image centre.
  const double angle = 3.0 * std::numbers::pi / 180.0;
  Eigen::Matrix3d about;
  about << 1.0, 0.0, -319.5, 0.0, 1.0, -239.5, 0.0, 0.0, 1.0;
  Eigen::Matrix3d motion;
  motion << 1.04 * std::cos(angle), -1.04 * std::sin(angle), 2.0, 1.04 * std::sin(angle),
      1.04 * std::cos(angle), 1.0, 1e-4, 5e-5, 1.0;
  const Eigen::Matrix3d homography = about.inverse() * motion * about;
  auto view = [&](const Eigen::Matrix3d& fromView) {
    Layer<unsigned char> image(640, 480);
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 640; ++x) {
        const Eigen::Vector3d q = fromView * Eigen::Vector3d(x, y, 1.0);
        double value = 0.0;
        tracking_test::sampleBilinear(photo, q[0] / q[2] + left, q[1] / q[2] + top, value);
        image.row(y)[x] = static_cast<unsigned char>(std::lround(std::clamp(value, 0.0, 255.0)));
      }
    }
    return image;
  };
  const PreparedFrame first =
      rendered_scene_test::prepareFrame(view(Eigen::Matrix3d::Identity()), vgaCamera(), {});
  const PreparedFrame second =
      rendered_scene_test::prepareFrame(view(homography.inverse()), vgaCamera(), {});

  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-2.0f, 2.0f);
  std::vector<std::shared_ptr<SDTrackingPoint>> points;
  std::vector<TooN::Vector<2, float>> truth;
  for (const std::shared_ptr<FeaturePoint>& feature : first.keyFrame->featurePoints) {
    const Eigen::Vector3d q =
        homography * Eigen::Vector3d(feature->coordsPixel[0], feature->coordsPixel[1], 1.0);
    const TooN::Vector<2, float> position =
        TooN::makeVector(static_cast<float>(q[0] / q[2]), static_cast<float>(q[1] / q[2]));
    // Inside the second view by the margin the detector leaves at the feature's level.
    const float margin = 24.0f * static_cast<float>(1 << feature->level);
    if (position[0] < margin || position[1] < margin || position[0] > 640.0f - margin ||
        position[1] > 480.0f - margin) {
      continue;
    }
    auto point = std::make_shared<SDTrackingPoint>(MapPoint());
    point->sceneLevel = feature->level;
    point->observations.push_back(PointObservation{feature->descriptor, TooN::Zeros, TooN::Zeros,
                                                   feature->level,
                                                   static_cast<float>(feature->angle)});
    point->pixProjected = position + TooN::makeVector(noise(random), noise(random));
    points.push_back(point);
    truth.push_back(position);
  }
  ASSERT_GT(points.size(), 600u);
  std::array<int, 4> foundPerLevel{};
  refindMapPointsInKeyFrame(foundPerLevel, second.keyFrame, points, 16, kRefindThreshold, 0.82f,
                            true, true, nullptr);
  std::array<int, 4> attempted{}, found{}, accurate{};
  for (std::size_t i = 0; i < points.size(); ++i) {
    const int level = points[i]->observations.front().level;
    ++attempted[level];
    if (!points[i]->found) continue;
    ++found[level];
    // Within 2 px, or within one cell of a coarse level's grid (4 and 8 px).
    const float tolerance = std::max(2.0f, static_cast<float>(1 << level));
    accurate[level] += TooN::norm(points[i]->pixFound - truth[i]) <= tolerance;
  }
  for (int level = 0; level < 4; ++level) {
    RecordProperty("level" + std::to_string(level) + "_found",
                   std::to_string(found[level]) + "/" + std::to_string(attempted[level]));
  }
  const double fineFoundRate = static_cast<double>(found[0]) / attempted[0];
  EXPECT_GE(fineFoundRate, 0.7) << found[0] << " of " << attempted[0];
  EXPECT_GE(static_cast<double>(accurate[0]) / found[0], 0.97) << accurate[0] << " of " << found[0];
  const int allFound = found[0] + found[1] + found[2] + found[3];
  const int allAccurate = accurate[0] + accurate[1] + accurate[2] + accurate[3];
  const int allAttempted = attempted[0] + attempted[1] + attempted[2] + attempted[3];
  EXPECT_GE(static_cast<double>(allFound) / allAttempted, 0.65) << allFound << " of " << allAttempted;
  EXPECT_GE(static_cast<double>(allAccurate) / allFound, 0.92) << allAccurate << " of " << allFound;
}

}  // namespace
}  // namespace velmar
