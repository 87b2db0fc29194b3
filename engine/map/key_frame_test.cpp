/*
 * Tests the key-frame handle: copies refer to the same data, and operations on a const handle
 * still change that data. The pose tests scale and move the world and check how the stored camera
 * pose follows. The depth test feeds hand-made observations whose statistics can be worked out on
 * paper. The last test writes and reads handles and checks that sharing survives and that the
 * running index stays ahead of the indexes read.
 */
#include "engine/map/key_frame.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/foundation/serialization/variant.h"
#include "engine/map/map_test_support.h"

namespace velmar {
namespace {

// Builds a fresh map point for each call. The measurement stays at its default because the scene
// depth depends on the pose and the point position alone.
Observation observation(const KeyFrame& keyFrame, float x, float y, float z) {
  MapPoint point;
  point.setWorldPos(TooN::makeVector(x, y, z));
  return {keyFrame, point, Measurement()};
}

TEST(KeyFrameTest, HandlesShareTheirData) {
  const KeyFrame keyFrame;
  const KeyFrame copy = keyFrame;
  EXPECT_EQ(copy, keyFrame);
  copy.setFixed(true);
  EXPECT_TRUE(keyFrame.isFixed());
  EXPECT_EQ(keyFrame.level(3).subSampling, 0);
  EXPECT_EQ(keyFrame->levels.size(), 4u);
  EXPECT_EQ(keyFrame->frameId, -1);

  const KeyFrame other;
  EXPECT_NE(other, keyFrame);
  // Indexes are handed out one after another, so this holds as long as no other key frame is
  // created between the two declarations.
  EXPECT_EQ(other.index(), keyFrame.index() + 1);

  EXPECT_FALSE(keyFrame.hasExternalPose());
  const TooN::SE3<float> pose(TooN::makeVector(1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f));
  copy.setExternalPose(pose);
  EXPECT_TRUE(keyFrame.hasExternalPose());
  EXPECT_EQ(keyFrame.externalPose().get_translation(), pose.get_translation());
}

TEST(KeyFrameTest, ScaleAndTransformOfTheWorld) {
  const KeyFrame keyFrame;
  const TooN::SE3<float> start(TooN::makeVector(0.5f, -1.0f, 2.0f, 0.1f, 0.2f, -0.3f));
  keyFrame.setCamFromWorld(start);
  keyFrame.scale(2.0);
  // Scaling the world multiplies the translation and leaves the rotation alone, so both can be
  // compared exactly.
  EXPECT_EQ(keyFrame.camFromWorld().get_translation(), start.get_translation() * 2.0f);
  EXPECT_EQ(keyFrame.camFromWorld().get_rotation().get_matrix(), start.get_rotation().get_matrix());

  // A world point moved by T projects as before; T then T^-1 gives the pose back.
  keyFrame.setCamFromWorld(start);
  const TooN::SE3<float> move(TooN::makeVector(3.0f, 1.0f, -2.0f, 0.4f, -0.5f, 0.25f));
  const TooN::Vector<3, float> worldPoint = TooN::makeVector(1.0f, 2.0f, 5.0f);
  const TooN::Vector<3, float> before = start * worldPoint;
  keyFrame.transform(move);
  // The pose has to take on the inverse of the move: the new pose applied to the moved point
  // equals the old pose applied to the original one.
  const TooN::Vector<3, float> after = keyFrame.camFromWorld() * (move * worldPoint);
  EXPECT_LT(TooN::norm(after - before), 1e-5f);
  keyFrame.transform(move.inverse());
  EXPECT_LT(TooN::norm((keyFrame.camFromWorld() * start.inverse()).ln()), 1e-5f);
}

TEST(KeyFrameTest, SceneDepthOfItsOwnObservations) {
  const KeyFrame keyFrame;
  const KeyFrame other;
  std::vector<Observation> observations;
  // The depths are given unsorted, so the median is right only if the values are put in order
  // first.
  for (float depth : {10.0f, 1.0f, 4.0f, 2.0f}) {
    observations.push_back(observation(keyFrame, 0.5f, -0.5f, depth));
  }
  keyFrame.computeSceneDepth(observations);
  EXPECT_EQ(keyFrame->sceneDepthMedian, 4.0f);  // the upper middle of 1, 2, 4, 10
  EXPECT_EQ(keyFrame->sceneDepthMean, 4.25);
  // The mean is 17 / 4 = 4.25 and the mean of the squares is 121 / 4 = 30.25. The variance is
  // 30.25 - 18.0625 = 12.1875, whose root is about 3.49.
  EXPECT_NEAR(keyFrame->sceneDepthSigma, std::sqrt(30.25 - 18.0625), 1e-12);
  EXPECT_NEAR(keyFrame->sceneDepthSigma, 3.49, 0.005);

  // Depths are taken in the key frame's camera; other key frames' triples are skipped.
  keyFrame.setCamFromWorld(
      TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 1.0f)));
  // The camera translation adds 1 to each z, so depths 2, 4 and 6 become 3, 5 and 7, with median
  // and mean 5.
  keyFrame.computeSceneDepth({observation(keyFrame, 0.0f, 0.0f, 2.0f),
                              observation(keyFrame, 0.0f, 0.0f, 4.0f),
                              observation(keyFrame, 0.0f, 0.0f, 6.0f)});
  EXPECT_EQ(keyFrame->sceneDepthMedian, 5.0f);
  EXPECT_EQ(keyFrame->sceneDepthMean, 5.0);

  other->sceneDepthMedian = 7.0f;
  // An empty list leaves the stored depths as they were, so the marker value 7 remains.
  other.computeSceneDepth({});
  EXPECT_EQ(other->sceneDepthMedian, 7.0f);

  // 34 equal depths: the plain formula's variance comes out just below zero; the deviation
  // is 0, not NaN.
  keyFrame.setCamFromWorld(TooN::SE3<float>());
  std::vector<Observation> equal(34, observation(keyFrame, 0.0f, 0.0f, 63.85074996948242f));
  keyFrame.computeSceneDepth(equal);
  EXPECT_EQ(keyFrame->sceneDepthSigma, 0.0);
  EXPECT_EQ(keyFrame->sceneDepthMedian, 63.85074996948242f);
}

TEST(KeyFrameTest, ReadingSharesDataAndRaisesTheIndexCounter) {
  map_test::RecordList<KeyFrame> written;
  const KeyFrame shared;
  shared->frameId = 9;
  // The same handle appears twice, so the reader has to recognise data it has already read instead
  // of making a second copy.
  written.records = {shared, KeyFrame(), shared};

  map_test::RecordList<KeyFrame> read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  ASSERT_EQ(read.records.size(), 3u);
  EXPECT_EQ(read.records[0], read.records[2]);
  EXPECT_NE(read.records[0], read.records[1]);
  EXPECT_NE(read.records[0], shared);  // new data, read from the record
  EXPECT_EQ(read.records[2]->frameId, 9);
  EXPECT_EQ(read.records[0].index(), shared.index());

  VariantMap record;
  SerializerCache cache;
  KeyFrame().serialize(record, cache);
  // A stored index well ahead of the counter shows that reading raises the counter; otherwise a
  // new key frame could later receive an index already in use.
  const int32_t stored = KeyFrame::nextIndex() + 40;
  record["frameIndex"].setInt(stored);
  KeyFrame loaded;
  loaded.deserialize(record, cache);
  EXPECT_EQ(loaded.index(), stored);
  EXPECT_GE(KeyFrame().index(), stored + 1);

  VariantMap damaged;
  // The record has an index but no key-frame content, so reading throws. The index must not be
  // taken over before the content has been found, which the last check confirms.
  damaged["frameIndex"].setInt(3);
  EXPECT_THROW(loaded.deserialize(damaged, cache), std::out_of_range);
  EXPECT_EQ(loaded.index(), stored);
}

}  // namespace
}  // namespace velmar
