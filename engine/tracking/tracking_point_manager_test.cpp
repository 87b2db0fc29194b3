#include "engine/tracking/tracking_point_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velmar {
namespace {

using Pose = TooN::SE3<float>;

constexpr int kTargetWidth = 400;
constexpr int kTargetHeight = 300;

struct KeyPointSpec {
  float x, y;  // target pixels
  int level = 0;
  double response = 1.0;
};

// A planar target: normalised coordinates (p - size / 2) / longer side, target points
// (xn, yn, 1). A key point may be given a target point of its own (off the image, say).
Model2d planarModel(const std::vector<KeyPointSpec>& specs) {
  Model2d model;
  model->info.width = kTargetWidth;
  model->info.height = kTargetHeight;
  for (const KeyPointSpec& spec : specs) {
    InterestPoint keyPoint;
    keyPoint.coordsPixel = {spec.x, spec.y};
    keyPoint.coordsNormed = {(spec.x - kTargetWidth / 2.0f) / kTargetWidth,
                             (spec.y - kTargetHeight / 2.0f) / kTargetWidth};
    keyPoint.level = spec.level;
    keyPoint.response = spec.response;
    model->keyPoints.push_back(keyPoint);
    model->points.push_back({keyPoint.coordsNormed[0], keyPoint.coordsNormed[1], 1.0f, 1.0f});
  }
  return model;
}

// Key points on a grid over the target, all at level 0.
std::vector<KeyPointSpec> gridSpecs(int count) {
  std::vector<KeyPointSpec> specs;
  for (int i = 0; i < count; ++i) {
    specs.push_back({20.0f + 37.0f * (i % 10), 20.0f + 41.0f * (i / 10), 0, 1.0 + i});
  }
  return specs;
}

// A 640x480 camera (f = 500) with four halving levels.
KeyFrame cameraFrame() {
  KeyFrame frame;
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 320.0f, 240.0f}, 0);
  frame.setCameraModel(camera);
  frame->levels.resize(4);
  for (std::size_t i = 0; i < 4; ++i) {
    const float factor = static_cast<float>(1 << i);
    frame->levels[i].scaleFactors = {factor, factor};
  }
  return frame;
}

// The target plane (z = 1) seen from 1 in front: every target point projects into the image.
const Pose kFrontal(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 1.0f));
constexpr TrackingPointManager::Homography kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

ImageTrackerConfiguration defaultSettings() { return ImageTrackerConfiguration(false, false); }

// A camera 3 from the cylinder axis (the target z axis) on +x, looking along -x: camera x is
// target y, camera y is -target z.
Pose sideCamera() {
  const TooN::SO3<float> rotation(TooN::Matrix<3, 3, float>(
      TooN::Data(0.0f, 1.0f, 0.0f, 0.0f, 0.0f, -1.0f, -1.0f, 0.0f, 0.0f)));
  return Pose(rotation, -(rotation * TooN::makeVector(3.0f, 0.0f, 0.0f)));
}

// The point of the unit cylinder at the given angle from +x and height z.
TooN::Vector<3, float> onCylinder(double degrees, float z) {
  const double a = degrees * M_PI / 180.0;
  return TooN::makeVector(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), z);
}

// A cylinder model of the grid's key points whose target points face the side camera.
Model2d cylinderModel(int count) {
  Model2d model = planarModel(gridSpecs(count));
  model->info.isCylinder = 1;
  for (int i = 0; i < count; ++i) {
    const TooN::Vector<3, float> point = onCylinder(-40.0 + 7.0 * (i % 12), 0.05f * (i / 12));
    model->points[static_cast<std::size_t>(i)] = {point[0], point[1], point[2], 1.0f};
  }
  return model;
}

TEST(TrackingPointManager, BuildsACoarseAndAFinePointPerKeyPointUpToLevelTwo) {
  TrackingPointManager manager(defaultSettings());
  manager.setModel(planarModel({{200.0f, 150.0f, 0, 2.0},
                                {0.0f, 0.0f, 1, 4.0},
                                {300.0f, 100.0f, 3, 8.0},  // too coarse: skipped, still counted
                                {100.0f, 250.0f, 2, 1.0}}));
  manager.update(kFrontal, kIdentity, cameraFrame());
  ASSERT_EQ(manager.coarsePoints().size(), 3u);
  ASSERT_EQ(manager.finePoints().size(), 3u);
  struct Expected {
    int index;
    double strength, closeToBoundary;
  };
  const std::vector<Expected> expected = {
      {0, 2.0 / 8.0, 0.0}, {1, 4.0 / 8.0, 1.0}, {3, 1.0 / 8.0, std::hypot(100.0, 100.0) / 250.0}};
  const Model2d& model = manager.model();
  for (const auto* list : {&manager.coarsePoints(), &manager.finePoints()}) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const TrackingPoint& point = *(*list)[i];
      SCOPED_TRACE(testing::Message() << "model point " << expected[i].index);
      EXPECT_EQ(point.sceneLevel, list == &manager.coarsePoints() ? 2 : 0);
      EXPECT_EQ(point.modelPointIndex, expected[i].index);
      EXPECT_EQ(point.interestPoint.level, model->keyPoints[expected[i].index].level);
      EXPECT_EQ(point.worldPos[0], model->points[expected[i].index][0]);
      EXPECT_EQ(point.worldPos[2], 1.0f);
      EXPECT_DOUBLE_EQ(point.scoreStrength, expected[i].strength);
      EXPECT_NEAR(point.scoreCloseToBoundary, expected[i].closeToBoundary, 1e-12);
      EXPECT_TRUE(point.isVisible);
      EXPECT_EQ(point.foundLevel, -1);
    }
  }
}

TEST(TrackingPointManager, DistributionScoresDecayWithTheRankInTheirCell) {
  // Three key points on one spot of the top-left cell and one in the bottom-right cell: the
  // three have equal raw scores, so their ranks 0, 1, 2 give exp(-(r / m)^(m / 2)), m = 20 / 9.
  // A lone key point, and key points that all share one spot (best score 0), score 0.
  const double m = 20.0 / 9.0;
  struct Case {
    std::string what;
    std::vector<KeyPointSpec> specs;
    std::vector<double> expected;  // per point, in model order
  };
  const std::vector<Case> cases = {
      {"three on a spot and one apart",
       {{50, 40}, {50, 40}, {50, 40}, {350, 260}},
       {1.0, std::exp(-std::pow(1.0 / m, m / 2.0)), std::exp(-std::pow(2.0 / m, m / 2.0)), 1.0}},
      {"a lone key point", {{120, 80}}, {0.0}},
      {"all on one spot", {{120, 80}, {120, 80}}, {0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackingPointManager manager(defaultSettings());
    manager.setModel(planarModel(c.specs));
    manager.update(kFrontal, kIdentity, cameraFrame());
    ASSERT_EQ(manager.finePoints().size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_NEAR(manager.coarsePoints()[i]->scoreDistribution, c.expected[i], 1e-12) << i;
      EXPECT_NEAR(manager.finePoints()[i]->scoreDistribution, c.expected[i], 1e-12) << i;
    }
  }
}

TEST(TrackingPointManager, CoarseSelectionSplitsLevelsAndSkipsInvisiblePoints) {
  struct Case {
    std::string what;
    int keyPoints, offImage, count;
    bool cylinder;
    std::size_t selected;
    int nearLevels;  // selected points at level 2, the rest at 3
  };
  const std::vector<Case> cases = {
      {"count 10 of 12", 12, 0, 10, false, 10, 6},
      {"cylinder: all at level 2", 12, 0, 10, true, 10, 10},
      {"count above the visible points", 12, 4, 10, false, 8, 6},
      {"count 0", 12, 0, 0, false, 0, 0},
      {"negative count", 12, 0, -3, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model2d model = c.cylinder ? cylinderModel(c.keyPoints) : planarModel(gridSpecs(c.keyPoints));
    for (int i = 0; i < c.offImage; ++i) model->points[static_cast<std::size_t>(i)][0] = 5.0f;
    TrackingPointManager manager(defaultSettings());
    manager.setModel(model);
    const KeyFrame frame = cameraFrame();
    manager.update(c.cylinder ? sideCamera() : kFrontal, kIdentity, frame);
    const std::vector<TrackingPoint*> selected = manager.selectCoarsePoints(frame, c.count);
    ASSERT_EQ(selected.size(), c.selected);
    for (std::size_t i = 0; i < selected.size(); ++i) {
      EXPECT_TRUE(selected[i]->isVisible);
      EXPECT_EQ(selected[i]->sceneLevel, static_cast<int>(i) < c.nearLevels ? 2 : 3) << i;
      if (i > 0) {
        EXPECT_GE(selected[i - 1]->scoreTracking, selected[i]->scoreTracking);
      }
    }
  }
}

TEST(TrackingPointManager, TheInvisibleShareMustExceedFivePercent) {
  // Each key point gives two points (coarse and fine), so k invisible key points of n are
  // 2k of 2n points. The share is compared in double, where 1 / 20 is exactly 0.05.
  struct Case {
    int keyPoints, offImage;
    bool manyInvisible;
  };
  const std::vector<Case> cases = {{20, 0, false}, {20, 1, false}, {19, 1, true}, {20, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offImage << " of " << c.keyPoints);
    Model2d model = planarModel(gridSpecs(c.keyPoints));
    for (int i = 0; i < c.offImage; ++i) model->points[static_cast<std::size_t>(i)][1] = -9.0f;
    TrackingPointManager manager(defaultSettings());
    manager.setModel(model);
    manager.update(kFrontal, kIdentity, cameraFrame());
    EXPECT_EQ(manager.manyInvisible(), c.manyInvisible);
  }
}

TEST(TrackingPointManager, ScoresFollowTheWeightsTheModelAllows) {
  ImageTrackerConfiguration settings = defaultSettings();
  settings.RESPONSE_FACTOR = 0.5;
  settings.TRACKING_COUNT_FACTOR = 0.25;
  settings.CLOSE_TO_BOUNDARY_FACTOR = 2.0;
  settings.LEVEL_FACTOR = 1.0;
  settings.DISTRIBUTION_FACTOR = 4.0;
  struct Case {
    std::string what;
    bool cylinder;
    int offImage;  // of 10 key points: 2 makes the invisible share 20%
    bool boundaryCounts, distributionCounts;
  };
  const std::vector<Case> cases = {
      {"planar", false, 0, true, true},
      {"planar, many invisible", false, 2, false, true},
      {"cylinder", true, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model2d model = c.cylinder ? cylinderModel(10) : planarModel(gridSpecs(10));
    for (int i = 0; i < c.offImage; ++i) model->points[static_cast<std::size_t>(i)][0] = 5.0f;
    TrackingPointManager manager(settings);
    manager.setModel(model);
    const KeyFrame frame = cameraFrame();
    manager.update(c.cylinder ? sideCamera() : kFrontal, kIdentity, frame);
    ASSERT_EQ(manager.manyInvisible(), c.offImage > 0);
    for (const auto& point : manager.coarsePoints()) {
      point->scoreTrackingCount = point->modelPointIndex % 3;
    }
    // The first selection moves the later points to level 3; the second scores them there
    // (and may move them again).
    manager.selectCoarsePoints(frame, 6);
    std::vector<int> scoredLevel(10);
    for (const auto& point : manager.coarsePoints()) {
      scoredLevel[static_cast<std::size_t>(point->modelPointIndex)] = point->sceneLevel;
    }
    manager.selectCoarsePoints(frame, 6);
    for (const auto& point : manager.coarsePoints()) {
      SCOPED_TRACE(testing::Message() << "model point " << point->modelPointIndex);
      const int level = scoredLevel[static_cast<std::size_t>(point->modelPointIndex)];
      const double levelScale = level == 2 ? 4.0 : 8.0;
      double expected =
          point->scoreStrength * 0.5 + point->scoreTrackingCount * 0.25 + 1.0 / levelScale;
      if (c.boundaryCounts) expected += point->scoreCloseToBoundary * 2.0;
      if (c.distributionCounts) expected += point->scoreDistribution * 4.0;
      EXPECT_NEAR(point->scoreTracking, expected, 1e-12);
    }
  }
}

TEST(TrackingPointManager, FineLevelsFollowThePixelSpanUnderTheHomography) {
  // Under H = diag(s, s, 1) the two images of p and p + f (1, 1), f = sqrt(1/2) 2^level, lie
  // s 2^level pixels apart.
  struct Case {
    float scale;
    int keyPointLevel;
    int expectedLevel;
  };
  const std::vector<Case> cases = {{1.98f, 0, 1}, {2.0f, 0, 2}, {3.0f, 0, 2},
                                   {0.98f, 1, 1}, {1.0f, 1, 2}, {0.49f, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " level " << c.keyPointLevel);
    TrackingPointManager manager(defaultSettings());
    manager.setModel(planarModel({{120.0f, 90.0f, c.keyPointLevel}}));
    const KeyFrame frame = cameraFrame();
    manager.update(kFrontal, {c.scale, 0, 5, 0, c.scale, -3, 0, 0, 1}, frame);
    const std::vector<TrackingPoint*> selected = manager.selectFinePoints(frame, 5);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0]->sceneLevel, c.expectedLevel);
  }
}

TEST(TrackingPointManager, ModelsWithoutUsableKeyPointsGiveEmptySelections) {
  const std::vector<Model2d> models = {planarModel({}), planarModel({{10, 10, 3}, {200, 100, 4}})};
  for (const Model2d& model : models) {
    TrackingPointManager manager(defaultSettings());
    manager.setModel(model);
    const KeyFrame frame = cameraFrame();
    manager.update(kFrontal, kIdentity, frame);
    EXPECT_TRUE(manager.coarsePoints().empty());
    EXPECT_TRUE(manager.finePoints().empty());
    EXPECT_FALSE(manager.manyInvisible());
    EXPECT_TRUE(manager.selectCoarsePoints(frame, 10).empty());
    EXPECT_TRUE(manager.selectFinePoints(frame, 10).empty());
    // A reused list loses what the previous frame selected.
    TrackingPoint stale;
    std::vector<TrackingPoint*> reused = {&stale};
    manager.selectCoarsePoints(frame, 10, reused);
    EXPECT_TRUE(reused.empty());
    reused = {&stale};
    manager.selectFinePoints(frame, 10, reused);
    EXPECT_TRUE(reused.empty());
  }
}

TEST(TrackingPointManager, CylinderPointsMustFaceTheCamera) {
  struct Case {
    std::string what;
    TooN::Vector<3, float> point;
    bool visible;
  };
  const std::vector<Case> cases = {
      {"facing", onCylinder(0.0, 0.2f), true},
      {"79 degrees off", onCylinder(79.0, 0.0f), true},
      {"81 degrees off", onCylinder(81.0, 0.0f), false},
      {"back side", onCylinder(180.0, 0.0f), false},
      {"on the axis", TooN::makeVector(0.0f, 0.0f, 0.3f), false},
  };
  Model2d model;
  model->info.width = kTargetWidth;
  model->info.height = kTargetHeight;
  model->info.isCylinder = 1;
  for (const Case& c : cases) {
    InterestPoint keyPoint;
    keyPoint.coordsPixel = {100.0f, 100.0f};
    model->keyPoints.push_back(keyPoint);
    model->points.push_back({c.point[0], c.point[1], c.point[2], 1.0f});
  }
  TrackingPointManager manager(defaultSettings());
  manager.setModel(model);
  manager.update(sideCamera(), kIdentity, cameraFrame());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(manager.isVisibleOnCylinder(cases[i].point), cases[i].visible);
    // Every one of these projects into the image: the cylinder test alone decides.
    EXPECT_EQ(manager.coarsePoints()[i]->isVisible, cases[i].visible);
    EXPECT_EQ(manager.finePoints()[i]->isVisible, cases[i].visible);
  }
}

}  // namespace
}  // namespace velmar
