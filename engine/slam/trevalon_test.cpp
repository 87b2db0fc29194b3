/*
 * Checks the map summary a mapper keeps in its info member: how updateMapInfo and refreshMapInfo
 * fill it, how copyMapInfo and writeStatistics pass it on, and how a whole-map adjustment renews
 * it. Small hand-built maps give counts, depths and scales that can be worked out on paper.
 * updateMapInfo does the full job, with per-point lists, robust scales and the callback, while
 * refreshMapInfo leaves the lists and the callback alone. Tests that read the summary therefore
 * have to call one of these, or the adjustment, first.
 */
#include "engine/slam/trevalon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/frame/status_text.h"
#include "engine/map/map_guards.h"
#include "engine/slam/slam_test_support.h"

namespace velmar {
namespace {

using slam_test::HandMap;

constexpr int kOwner = 4101;

// The mapper is synchronous, so the task from updateSlidingWindow runs within the call and meets
// the null window here, as the direct applyWindowPose call does. Returning without a crash is the
// whole check.
TEST(TrevalonTest, WindowTaskWithoutAWindowDoesNothing) {
  Map map;
  Trevalon mapper(&map, nullptr, true, kOwner);
  mapper.applyWindowPose(HandMap::poseAt(1.0f));
  mapper.updateSlidingWindow(HandMap::poseAt(1.0f));
  SUCCEED();
}

// Key frame 0 sees depths 1..4, key frame 1 depths 1..12, key frame 2 nothing.
class TrevalonMapInfoTest : public ::testing::Test {
 protected:
  // Point index is depth minus 1 for the twelve observed points. Indices 12 to 31 are never
  // observed and index 32 is the far one, which makes 33 in all.
  void SetUp() override {
    const KeyFrame first = hand.addKeyFrame(0.0f);
    const KeyFrame second = hand.addKeyFrame(0.0f);
    hand.addKeyFrame(0.0f);
    for (int depth = 1; depth <= 12; ++depth) {
      const MapPoint point = hand.addPoint(
          TooN::makeVector(0.01f * static_cast<float>(depth), 0.0f, static_cast<float>(depth)));
      if (depth <= 4) hand.observe(first, point, slam_test::randomDescriptor(hand.random));
      hand.observe(second, point, slam_test::randomDescriptor(hand.random));
      point->maxParallax = static_cast<float>(depth);
    }
    // Index 11 is the point at depth 12 and index 10 the one at depth 11; the tests look both up
    // by these positions.
    hand.points[11]->bad = true;
    hand.points[10]->isInitialized = false;
    for (int i = 0; i < 20; ++i) hand.addPoint(TooN::makeVector(0.0f, 0.0f, 5.0f));
    hand.addPoint(TooN::makeVector(100.0f, 0.0f, 5.0f));  // stretches the plain scales
    // Must follow the last addPoint, or the plain scales would miss the point at x = 100 and would
    // not exceed the robust ones.
    MapWriter(hand.map).updateScales();
  }

  HandMap hand;
};

// Compares the robust scales read beforehand with what updateMapInfo leaves in the map and in the
// mapper.
TEST_F(TrevalonMapInfoTest, UpdateComputesDepthsScalesAndPointLists) {
  Trevalon mapper(&hand.map, nullptr, false, kOwner);
  int calls = 0;
  CachedMapInfo* seen = nullptr;
  mapper.setMapInfoCallback([&](CachedMapInfo& info) {
    ++calls;
    seen = &info;
  });
  MapScales robust;
  {
    // The reader lives in its own block so that its guard is gone before updateMapInfo, which
    // changes the map's scales.
    MapReader reader(hand.map);
    robust = reader.robustScales();
    ASSERT_LT(robust.xMax, reader.scales().xMax);
  }
  mapper.updateMapInfo();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, &mapper.info);
  EXPECT_EQ(hand.keyFrames[0]->sceneDepthMedian, 3.0f);   // index 2 of 4
  EXPECT_EQ(hand.keyFrames[1]->sceneDepthMedian, 10.0f);  // index 9 of 12, not the median
  // (3 + 10 + 0) / 3: the key frame that sees nothing adds a depth of 0 but still counts in the
  // divisor.
  EXPECT_FLOAT_EQ(mapper.info.medianSceneDepthMean, 13.0f / 3.0f);  // three key frames
  EXPECT_EQ(mapper.info.nKeyFrames, 3);
  EXPECT_EQ(mapper.info.nPoints, 33);  // the bad point counts
  ASSERT_EQ(mapper.info.mapPoints.size(), 33u);
  // Point 0 is seen by both key frames, point 11 by the second alone, and point 12 is the first
  // without an observation.
  EXPECT_EQ(mapper.info.nMeasurements[0], 2);
  EXPECT_EQ(mapper.info.nMeasurements[11], 1);
  EXPECT_EQ(mapper.info.nMeasurements[12], 0);
  EXPECT_FALSE(mapper.info.pointInitialized[10]);
  EXPECT_EQ(mapper.info.maxParallax[11], 12.0f);
  EXPECT_EQ(mapper.info.ownerId, kOwner);
  MapReader reader(hand.map);
  EXPECT_EQ(mapper.info.mapRevision, reader.revision());
  // updateMapInfo replaces the map's plain scales with the robust ones, so the far point no longer
  // stretches them.
  EXPECT_EQ(reader.scales().xMax, robust.xMax);
  EXPECT_EQ(reader.scales().xMin, robust.xMin);
  EXPECT_EQ(mapper.mapScales().xMax, robust.xMax);
}

// With no key frames the mean has a divisor of zero; the summary must hold 0 and not NaN.
TEST(TrevalonMapInfoEmptyTest, NoKeyFramesGiveZeroDepth) {
  Map map;
  Trevalon mapper(&map, nullptr, false, kOwner);
  mapper.updateMapInfo();
  EXPECT_EQ(mapper.info.medianSceneDepthMean, 0.0f);
  EXPECT_EQ(mapper.info.nKeyFrames, 0);
  EXPECT_EQ(mapper.info.nPoints, 0);
}

TEST_F(TrevalonMapInfoTest, RefreshCopyPointCloudAndFix) {
  Trevalon mapper(&hand.map, nullptr, false, kOwner);
  int calls = 0;
  mapper.setMapInfoCallback([&](CachedMapInfo&) { ++calls; });
  // Has to come before updateMapInfo, since the checks below expect the point lists to be still
  // empty.
  mapper.refreshMapInfo();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(mapper.initialized);
  EXPECT_TRUE(mapper.info.mapInitialized);
  EXPECT_TRUE(mapper.info.mapPoints.empty());
  EXPECT_EQ(mapper.info.nPoints, 33);
  {
    MapReader reader(hand.map);
    EXPECT_EQ(mapper.mapScales().xMax, reader.scales().xMax);  // the plain scales
  }

  mapper.updateMapInfo();
  // Copying the summary onto itself must keep the lists; clearing the target first would lose all
  // 33 entries.
  mapper.copyMapInfo(mapper.info);
  EXPECT_EQ(mapper.info.mapPoints.size(), 33u);
  CachedMapInfo copy;
  // A marker value: copyMapInfo fills the rest of the target but leaves its ownerId as it was.
  copy.ownerId = 9;
  mapper.copyMapInfo(copy);
  EXPECT_EQ(copy.mapPoints.size(), 33u);
  EXPECT_EQ(copy.pointInitialized, mapper.info.pointInitialized);
  EXPECT_EQ(copy.nKeyFrames, 3);
  EXPECT_TRUE(copy.mapInitialized);
  EXPECT_EQ(copy.mapRevision, mapper.info.mapRevision.load());
  EXPECT_EQ(copy.ownerId, 9);

  // Starts with five wrong entries to show that pointCloud replaces the content: appending would
  // give 38 entries, and the first depth would be 9 instead of 1.
  std::vector<TooN::Vector<3, float>> cloud(5, TooN::makeVector(9.0f, 9.0f, 9.0f));
  mapper.pointCloud(cloud);
  ASSERT_EQ(cloud.size(), 33u);
  EXPECT_EQ(cloud[0][2], 1.0f);

  mapper.fixAllPoints();
  EXPECT_EQ(mapper.initializedPointThreshold, 35);
  MapReader reader(hand.map);
  for (const MapPoint& point : reader.mapPoints()) EXPECT_TRUE(point->isFixed);
}

TEST(TrevalonTest, StatisticsGoIntoTheLastTargetRecord) {
  HandMap hand;
  const KeyFrame keyFrame = hand.addKeyFrame(0.0f);
  for (int i = 0; i < 3; ++i) {
    hand.observe(keyFrame, hand.addPoint(TooN::makeVector(0.0f, 0.0f, 2.0f)),
                 slam_test::randomDescriptor(hand.random));
  }
  Trevalon mapper(&hand.map, nullptr, false, kOwner);
  mapper.initialized = true;
  mapper.updateMapInfo();
  InternalStats::StatsCollection statistics;
  // frameData is empty here, and calling back() on an empty vector is undefined, so
  // writeStatistics has to check before it reaches for a record.
  mapper.writeStatistics(statistics);  // no frame record: only the status line
  statistics.frameData.emplace_back();
  statistics.frameData.back().targets3d.emplace_back();
  mapper.writeStatistics(statistics);
  EXPECT_EQ(statistics.frameData.back().targets3d.back().numKeyFrames, 1);
  EXPECT_EQ(statistics.frameData.back().targets3d.back().numPoints, 3);
  EXPECT_NE(mapStatusText().find("pts: 3 kfs: 1 | Tasks: "), std::string::npos);
  // All three points lie at depth 2, hence the mean. The text is matched in two pieces so that the
  // task count between them stays open.
  EXPECT_NE(mapStatusText().find(" initialized: 1 mean depth: 2"), std::string::npos);
}


TEST(TrevalonTest, WholeMapAdjustmentOfAConsistentMapUpdatesTheSummary) {
  HandMap hand;
  for (int k = 0; k < 3; ++k) hand.addKeyFrame(0.3f * static_cast<float>(k));
  // One fixed pose anchors the map; otherwise all poses and points could shift together without
  // changing a single residual.
  hand.keyFrames[0].setFixed(true);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
  // World depths fall between 3 and 5, which keeps the divisions by inCamera[2] well away from
  // zero.
  for (int i = 0; i < 20; ++i) {
    const MapPoint point =
        hand.addPoint(TooN::makeVector(spread(random), spread(random), 4.0f + spread(random)));
    for (const KeyFrame& keyFrame : hand.keyFrames) {
      const TooN::Vector<3, float> inCamera = keyFrame.camFromWorld() * point.worldPos();
      Measurement measurement;
      float u = 0.0f, v = 0.0f;
      // project takes coordinates already divided by depth. Storing its output unchanged as the
      // measurement makes the map consistent, so the adjustment starts with residuals near zero.
      keyFrame->cameraModel.project(inCamera[0] / inCamera[2], inCamera[1] / inCamera[2], u, v);
      measurement.rootPos = TooN::makeVector(u, v);
      measurement.desc = slam_test::randomDescriptor(hand.random);
      MapWriter(hand.map).addObservations({Observation{keyFrame, point, measurement}});
    }
  }
  Trevalon mapper(&hand.map, nullptr, true, kOwner);
  int calls = 0;
  mapper.setMapInfoCallback([&](CachedMapInfo&) { ++calls; });
  mapper.adjustWholeMap();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(mapper.info.nPoints, 20);
  EXPECT_EQ(mapper.info.nKeyFrames, 3);
}

}  // namespace
}  // namespace velmar
