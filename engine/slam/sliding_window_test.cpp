/*
 * Checks the window against small hand-built maps: which key frames it picks, how tracking points
 * live through rebuilds, and when staged values become visible. Most tests move the window with
 * centreAt() and then compare the key-frame set, the list or single points. Since update() begins
 * by taking the tracking-point list, a second centreAt() also applies what the first one staged.
 * The last two tests build their own maps, for strength scores and for missing or empty maps.
 */
#include "engine/slam/sliding_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "engine/slam/slam_test_support.h"

namespace velmar {
namespace {

using slam_test::HandMap;

// Twelve key frames one metre apart on the x axis; point i sits in front of key frame i and is
// observed by key frames i, i + 1 and i + 2 (those that exist), each with its own descriptor.
class SlidingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 12; ++i) hand.addKeyFrame(static_cast<float>(i));
    for (int i = 0; i < 12; ++i) {
      // Response and level vary with i: point 2 gets response 3 and level 2, values the reset test
      // relies on. Point 10 has only two observers and point 11 one, as the line ends at key frame
      // 11.
      const MapPoint point = hand.addPoint(TooN::makeVector(static_cast<float>(i), 0.0f, 5.0f),
                                           1.0f + static_cast<float>(i), i % 4);
      for (int k = i; k < std::min(i + 3, 12); ++k) {
        hand.observe(hand.keyFrames[k], point, slam_test::randomDescriptor(hand.random), k % 2,
                     10.0f * static_cast<float>(k));
      }
    }
  }

  void centreAt(float x) {
    window.setReferencePose(HandMap::poseAt(x));
    window.update();
  }

  std::set<KeyFrame> keyFramesBetween(int first, int last) const {
    return {hand.keyFrames.begin() + first, hand.keyFrames.begin() + last + 1};
  }

  static bool lists(const std::vector<std::shared_ptr<SDTrackingPoint>>& list,
                    const std::shared_ptr<SDTrackingPoint>& point) {
    return std::find(list.begin(), list.end(), point) != list.end();
  }

  HandMap hand;
  // Declared after hand, so it is destroyed before the map it points to.
  SlidingWindow window{&hand.map};
};

TEST_F(SlidingWindowTest, PoseNeighboursAndOnePointPerMapPoint) {
  centreAt(0.0f);
  EXPECT_EQ(window.keyFrameSet(), keyFramesBetween(0, 4));  // no inliers: pose neighbours only

  const std::vector<std::shared_ptr<SDTrackingPoint>> list = window.trackingPointList();
  EXPECT_EQ(list.size(), 5u);  // points 0..4 are seen by key frames 0..4
  const std::shared_ptr<SDTrackingPoint> first = window.trackingPointOf(hand.points[0]);
  ASSERT_NE(first, nullptr);
  // Point 0 is met in three key frames but must be listed once.
  EXPECT_EQ(std::count(list.begin(), list.end(), first), 1);
  std::lock_guard<std::mutex> lock(first->mutex);
  ASSERT_EQ(first->observations.size(), 3u);
  std::set<float> centres;
  for (const PointObservation& view : first->observations) {
    centres.insert(view.viewCentre[0]);
    EXPECT_EQ(view.descriptor.size(), 32u);
    EXPECT_NEAR(TooN::norm(view.viewRotation), 0.0f, 1e-6f);
  }
  EXPECT_EQ(centres, (std::set<float>{0.0f, 1.0f, 2.0f}));
  EXPECT_EQ(first->worldPos[2], 5.0f);
  EXPECT_EQ(first->sceneLevel, 0);
}

TEST_F(SlidingWindowTest, SameKeyFrameSetLeavesThePointsUntouched) {
  centreAt(0.0f);
  const std::vector<std::shared_ptr<SDTrackingPoint>> before = window.trackingPointList();
  EXPECT_EQ(window.rebuildCount(), 1u);
  // From 0.3, key frame 4 is the fifth nearest at a distance of 3.7 and key frame 5 lies at 4.7,
  // so the set stays and no rebuild runs.
  centreAt(0.3f);  // moved, same five nearest key frames
  EXPECT_EQ(window.rebuildCount(), 1u);
  EXPECT_EQ(window.trackingPointList(), before);
}

TEST_F(SlidingWindowTest, InliersBringTheirCovisibleKeyFrames) {
  window.setReferencePose(HandMap::poseAt(0.0f));
  // Key frames 9, 10 and 11 get one vote each from point 9. Whichever wins, the three share that
  // point, so the others come in as covisible; 0 to 4 come from the pose.
  window.updateWithInliers({hand.points[9]});
  const std::set<KeyFrame> keyFrames = window.keyFrameSet();
  // Only presence is checked, since key frames 7 and 8 share points with 9 and may be in the set
  // too.
  for (int i : {0, 1, 2, 3, 4, 9, 10, 11}) {
    EXPECT_TRUE(keyFrames.count(hand.keyFrames[i])) << "key frame " << i;
  }
}

TEST_F(SlidingWindowTest, ObjectModeDoublesTheNeighbourCount) {
  window.trackerMode = SlidingWindow::kObjectTargetMode;
  centreAt(0.0f);
  EXPECT_EQ(window.keyFrameSet(), keyFramesBetween(0, 9));
  window.useAllKeyFrames();
  EXPECT_EQ(window.keyFrameSet().size(), 12u);
}

TEST_F(SlidingWindowTest, BadInlierLeavesThePointMapAtTheNextRebuild) {
  centreAt(0.0f);
  const std::shared_ptr<SDTrackingPoint> bad = window.trackingPointOf(hand.points[1]);
  ASSERT_NE(bad, nullptr);
  // Marked as an inlier so that the next update collects it and finds it bad; otherwise the flag
  // that triggers the sweep would not be raised.
  bad->isInlier = true;
  {
    // The write hold ends with this block, before centreAt() needs a read hold on the same thread.
    MapWriter writer(hand.map);
    hand.points[1]->bad = true;
  }
  centreAt(0.0f);  // same set: flagged, kept until a rebuild
  EXPECT_EQ(window.trackingPointOf(hand.points[1]), bad);

  // The set changes from 0..4 to 1..5, which forces the rebuild. Point 1 is seen by key frames 1,
  // 2 and 3, so only its bad flag keeps it out.
  centreAt(3.0f);  // key frames 1..5, which all but one observe point 1
  EXPECT_EQ(window.keyFrameSet(), keyFramesBetween(1, 5));
  EXPECT_EQ(window.trackingPointOf(hand.points[1]), nullptr);
  EXPECT_FALSE(lists(window.trackingPointList(), bad));
  centreAt(0.0f);
  EXPECT_EQ(window.trackingPointOf(hand.points[1]), nullptr);  // never again
}

TEST_F(SlidingWindowTest, PointThatLeavesAndComesBackKeepsItsState) {
  centreAt(0.0f);
  const std::shared_ptr<SDTrackingPoint> point = window.trackingPointOf(hand.points[0]);
  ASSERT_NE(point, nullptr);
  window.trackingPointList();
  point->trackingCount = 7;

  // Key frames 7 to 11 see points 5 to 11, so point 0 leaves the list while pointMap_ still holds
  // it.
  centreAt(9.0f);
  EXPECT_FALSE(lists(window.trackingPointList(), point));
  EXPECT_EQ(window.trackingPointOf(hand.points[0]), point);
  centreAt(0.0f);
  EXPECT_TRUE(lists(window.trackingPointList(), point));
  // A known point is staged, not created anew, so the counter survives.
  EXPECT_EQ(point->trackingCount, 7);
}

TEST_F(SlidingWindowTest, PointsNeverInAWindowHaveNoTrackingPoint) {
  EXPECT_EQ(window.trackingPointOf(hand.points[11]), nullptr);
  centreAt(0.0f);
  // Point 11 is seen only by key frame 11, outside the window at 0, and the earlier lookup must
  // not have created an entry.
  EXPECT_EQ(window.trackingPointOf(hand.points[11]), nullptr);
  EXPECT_EQ(window.trackingPointOf(MapPoint()), nullptr);
}

TEST_F(SlidingWindowTest, RebuildStagesValuesUntilTheListIsTaken) {
  centreAt(0.0f);
  const std::shared_ptr<SDTrackingPoint> point = window.trackingPointOf(hand.points[0]);
  window.trackingPointList();
  {
    MapWriter writer(hand.map);
    hand.points[0].setWorldPos(TooN::makeVector(0.0f, 1.0f, 6.0f));
    hand.points[0]->isInitialized = false;
  }
  // Leaving and returning forces a rebuild that includes point 0; staying at 0 would not.
  centreAt(9.0f);
  centreAt(0.0f);
  EXPECT_EQ(point->worldPos[2], 5.0f);  // the tracker's copy until it takes the list
  EXPECT_TRUE(point->mapPointInitialized);
  window.trackingPointList();
  EXPECT_EQ(point->worldPos[2], 6.0f);
  EXPECT_FALSE(point->mapPointInitialized);
}

TEST_F(SlidingWindowTest, ResetClearsTrackingStateAndRestoresFromTheMapPoint) {
  centreAt(0.0f);
  const std::shared_ptr<SDTrackingPoint> point = window.trackingPointOf(hand.points[2]);
  ASSERT_NE(point, nullptr);
  point->inlierCount = 3;
  point->outlierCount = 2;
  point->scoreCloseToBoundary = point->scoreTrackingCount = point->scoreTracking = 0.5;
  point->scoreDistribution = point->scoreReprojError = point->trackingConfidence = 0.5;
  point->trackingCount = 4;
  point->trackingRegressionCount = 1;
  point->covError = TooN::makeVector(1.0f, 1.0f);
  point->isInlier = point->found = point->confirmedInlier = point->kltFound = true;
  // Both values differ from the map point's 2 and 3, so the checks below show a real restore.
  point->sceneLevel = 3;
  point->interestPoint.response = 99.0;
  window.resetTrackingPoints();
  EXPECT_EQ(point->inlierCount + point->outlierCount + point->trackingCount +
                point->trackingRegressionCount,
            0);
  EXPECT_EQ(point->scoreCloseToBoundary + point->scoreTrackingCount + point->scoreTracking +
                point->scoreDistribution + point->scoreReprojError + point->trackingConfidence,
            0.0);
  EXPECT_EQ(TooN::norm_sq(point->covError), 0.0f);
  EXPECT_FALSE(point->isInlier || point->found || point->confirmedInlier || point->kltFound);
  EXPECT_EQ(point->sceneLevel, 2);                // the map point's level
  EXPECT_EQ(point->interestPoint.response, 3.0);  // and response
}

TEST(SlidingWindowScoresTest, StrengthIsResponseTimesTheFloatReciprocalOfTheMaximum) {
  HandMap hand;
  const KeyFrame keyFrame = hand.addKeyFrame(0.0f);
  // The last four of the eight parameters are the ones expected back in camDerivs, row by row.
  keyFrame->cameraModel.setIntrinsics(640, 480, {500.0f, 500.0f, 320.0f, 240.0f, 0.1f, 0.2f, 0.3f, 0.4f}, 2);
  const std::vector<float> responses = {3.0f, 6.0f, 1.5f};
  for (float response : responses) {
    const MapPoint point = hand.addPoint(TooN::makeVector(0.0f, 0.0f, 4.0f), response);
    point.normal() = TooN::makeVector(0.0f, 0.0f, -1.0f);
    hand.observe(keyFrame, point, slam_test::randomDescriptor(hand.random));
  }
  SlidingWindow window(&hand.map);
  window.update();
  // Until the list is taken the strengths are only staged, and scoreStrength would not show them.
  window.trackingPointList();
  // Computed in float as in the rebuild and then multiplied in double, so the comparison can be
  // exact. The rounded reciprocal is slightly more than 1/6, so the strongest point scores about
  // 1.00000003, not 1.
  const float reciprocal = 1.0f / 6.0f;
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const std::shared_ptr<SDTrackingPoint> point = window.trackingPointOf(hand.points[i]);
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->scoreStrength, static_cast<double>(responses[i]) * reciprocal);
    EXPECT_EQ(point->camDerivs(0, 0), 0.1f);
    EXPECT_EQ(point->camDerivs(0, 1), 0.2f);
    EXPECT_EQ(point->camDerivs(1, 0), 0.3f);
    EXPECT_EQ(point->camDerivs(1, 1), 0.4f);
    EXPECT_EQ(point->normal[2], -1.0f);
  }
}

TEST(SlidingWindowScoresTest, EmptyOrMissingMapGivesAnEmptyWindow) {
  SlidingWindow detached(nullptr);
  detached.update();
  detached.useAllKeyFrames();
  detached.resetTrackingPoints();
  EXPECT_TRUE(detached.trackingPointList().empty());

  Map map;
  SlidingWindow window(&map);
  // An empty map yields an empty candidate set, equal to the initial one, so no rebuild runs.
  window.update();
  window.useAllKeyFrames();
  EXPECT_TRUE(window.keyFrameSet().empty());
  EXPECT_TRUE(window.trackingPointList().empty());
}

}  // namespace
}  // namespace velmar
