/*
 * Exercises the link from a tracking point to its map point and the two ways values are handed
 * over. The link does not keep the map point's data alive, so a tracking point expires once the
 * last outside handle is gone. In one direction publish() takes a snapshot of the tracker's fields
 * that published() returns; in the other, stage() and stageStrength() park new values that take
 * effect only at applyStaged().
 */
#include "engine/map/sd_tracking_point.h"

#include <gtest/gtest.h>

#include <memory>

namespace velmar {
namespace {

TEST(SDTrackingPointTest, NewPointDefaultsAndMapPointLink) {
  MapPoint point;
  point.setWorldPos(TooN::makeVector(1.0f, 2.0f, 3.0f));
  auto tracked = std::make_shared<SDTrackingPoint>(point);

  EXPECT_EQ(tracked->levelScaleFactors[0], 1.0f);
  EXPECT_EQ(tracked->levelScaleFactors[1], 1.0f);
  EXPECT_TRUE(tracked->mapPointInitialized);
  EXPECT_EQ(TooN::norm_sq(tracked->normal - TooN::makeVector(0.0f, 0.0f, 0.0f)), 0.0f);
  EXPECT_FALSE(tracked->confirmedInlier);
  EXPECT_FALSE(tracked->kltFound);
  EXPECT_TRUE(tracked->observations.empty());
  EXPECT_EQ(tracked->patch.width, 0);
  const SDTrackingPoint::LevelScale scale = tracked->levelScale();
  EXPECT_EQ(scale.factors[0], 1.0f);
  EXPECT_EQ(scale.level, 0);

  const MapPoint again = tracked->mapPoint();
  EXPECT_EQ(again, point);  // same shared data
  EXPECT_NE(again.index(), point.index());  // a fresh handle index
  EXPECT_FALSE(tracked->isMapPointExpired());

  // Dropping this handle leaves again as the one that holds the data, so the link must still
  // resolve.
  point = MapPoint(nullptr);
  {
    const MapPoint stillHeld = again;  // a handle keeps the data alive
    EXPECT_FALSE(tracked->isMapPointExpired());
  }
}

TEST(SDTrackingPointTest, ExpiresWithTheMapPointData) {
  // The lambda's local point holds the last handle and is destroyed on return, so the tracking
  // point outlives the data it refers to.
  auto tracked = [] {
    MapPoint point;
    return std::make_shared<SDTrackingPoint>(point);
  }();
  EXPECT_TRUE(tracked->isMapPointExpired());
  EXPECT_EQ(tracked->mapPoint().data, nullptr);
  // A null map point counts as expired from the start.
  EXPECT_TRUE(std::make_shared<SDTrackingPoint>(MapPoint(nullptr))->isMapPointExpired());
}

TEST(SDTrackingPointTest, PublishedCopyAndStagedValues) {
  MapPoint point;
  SDTrackingPoint tracked(point);
  tracked.sceneLevel = 2;
  tracked.confirmedInlier = true;
  tracked.isInlier = true;
  tracked.referenceObservation.descriptor = {1, 2, 3};
  EXPECT_EQ(tracked.published().sceneLevel, 0);  // nothing published yet
  tracked.publish();
  tracked.sceneLevel = 3;  // later tracker changes stay private until the next publish
  const SDTrackingPoint::Published copy = tracked.published();
  EXPECT_EQ(copy.sceneLevel, 2);
  EXPECT_TRUE(copy.confirmedInlier);
  EXPECT_TRUE(copy.isInlier);
  EXPECT_EQ(copy.referenceObservation.descriptor, (std::vector<unsigned char>{1, 2, 3}));

  tracked.stage(TooN::makeVector(4.0f, 5.0f, 6.0f), false);
  tracked.stageStrength(0.5);
  // Staging alone must leave the live position and flag as they were.
  EXPECT_EQ(TooN::norm_sq(tracked.worldPos - TooN::makeVector(0.0f, 0.0f, 0.0f)), 0.0f);
  EXPECT_TRUE(tracked.mapPointInitialized);
  tracked.applyStaged();
  EXPECT_EQ(TooN::norm_sq(tracked.worldPos - TooN::makeVector(4.0f, 5.0f, 6.0f)), 0.0f);
  EXPECT_FALSE(tracked.mapPointInitialized);
  EXPECT_EQ(tracked.scoreStrength, 0.5);
  // Clearing the position first would make a second application of (4, 5, 6) visible.
  tracked.worldPos = TooN::Zeros;
  tracked.applyStaged();  // applied once only
  EXPECT_EQ(TooN::norm_sq(tracked.worldPos - TooN::makeVector(0.0f, 0.0f, 0.0f)), 0.0f);
}

}  // namespace
}  // namespace velmar
