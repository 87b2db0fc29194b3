/*
 * Exercises the start from a known target pose on key frames made with a chosen number of interest
 * points. The tests feed frames through `processFrame` and read back the state, `initResult` and
 * the pose left on the frame. They cover completion at 25 points, frames that arrive after it, a
 * restart, and the quality written to the statistics.
 */
#include "engine/tracking/initializer.h"

#include <gtest/gtest.h>

#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar {
namespace {

using tracker_manager_test::keyFrameWith;

// Each frame gets the start pose; the first with 25 interest points completes the start.
TEST(ExtendedInitializer, AppliesTheTargetPoseToEachFrameUntilOneHasEnoughPoints) {
  const TooN::SE3<float> pose(TooN::SO3<float>(TooN::makeVector(0.0f, 0.3f, 0.0f)),
                              TooN::makeVector(0.5f, 0.0f, 2.0f));
  ExtendedInitializer initializer(4, "poster", pose, 17);
  EXPECT_EQ(initializer.state(), Initializer::kRunning);
  EXPECT_EQ(initializer.initResult().mode, kInitExtendedImageTarget);
  EXPECT_EQ(initializer.initResult().extendedTrackerNumber, 17);
  EXPECT_EQ(initializer.name(), "poster");

  // One point short of the minimum: the pose, name and key frame are still filled in, but the
  // state stays running.
  const KeyFrame sparse = keyFrameWith(Layer<unsigned char>(8, 8), 24);
  EXPECT_EQ(initializer.processFrame(sparse), Initializer::kRunning);
  EXPECT_EQ(initializer.initResult().firstKeyFrame.get(), sparse.get());
  EXPECT_EQ(sparse.camFromWorld().get_translation(), pose.get_translation());
  EXPECT_EQ(initializer.initResult().model->info.name, "poster");
  initializer.cancel();  // changes nothing
  EXPECT_EQ(initializer.state(), Initializer::kRunning);

  const KeyFrame dense = keyFrameWith(Layer<unsigned char>(8, 8), 25);
  EXPECT_EQ(initializer.processFrame(dense), Initializer::kInitialized);
  EXPECT_EQ(initializer.initResult().pose.get_translation(), pose.get_translation());

  // Once done, a frame still becomes the first key frame but keeps its own pose.
  const KeyFrame later = keyFrameWith(Layer<unsigned char>(8, 8), 0);
  // With 0 points this frame could not have completed the start; the answer is still
  // `kInitialized` because `processFrame` returns before applying the pose or counting points.
  EXPECT_EQ(initializer.processFrame(later), Initializer::kInitialized);
  EXPECT_EQ(initializer.initResult().firstKeyFrame.get(), later.get());
  EXPECT_EQ(later.camFromWorld().get_translation(), TooN::makeVector(0.0f, 0.0f, 0.0f));
  EXPECT_FALSE(initializer.trackingResult()->valid);
}

// restart runs again: the next frame gets the start pose once more.
TEST(ExtendedInitializer, RestartRunsAgain) {
  const TooN::SE3<float> pose(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 3.0f));
  ExtendedInitializer initializer(4, "poster", pose, 2);
  EXPECT_EQ(initializer.processFrame(keyFrameWith(Layer<unsigned char>(8, 8), 30)),
            Initializer::kInitialized);
  // Only the state changes; the start pose is kept from construction, which is why the next frame
  // receives it again.
  initializer.restart();
  EXPECT_EQ(initializer.state(), Initializer::kRunning);
  const KeyFrame next = keyFrameWith(Layer<unsigned char>(8, 8), 10);
  EXPECT_EQ(initializer.processFrame(next), Initializer::kRunning);
  EXPECT_EQ(next.camFromWorld().get_translation(), pose.get_translation());
}

TEST(ExtendedInitializer, StatisticsRateTheFirstKeyFramesInterestPoints) {
  struct Case {
    std::size_t points;
    int quality;
  };
  // The pairs sit on either side of both limits: 24 and 25 around the minimum, 499 and 500 around
  // the good mark.
  for (const Case& c : {Case{24, 0}, Case{25, 1}, Case{499, 1}, Case{500, 2}}) {
    SCOPED_TRACE(c.points);
    ExtendedInitializer initializer(4, "poster", TooN::SE3<float>(), 1);
    initializer.processFrame(keyFrameWith(Layer<unsigned char>(8, 8), c.points));
    InternalStats::StatsCollection statistics;
    // `writeStatistics` appends to the newest frame entry and does nothing without one, so one has
    // to exist first.
    statistics.frameData.emplace_back();
    initializer.writeStatistics(statistics);
    ASSERT_EQ(statistics.frameData.back().targets3d.size(), 1u);
    EXPECT_EQ(statistics.frameData.back().targets3d[0].trackingQuality, c.quality);
    EXPECT_EQ(statistics.frameData.back().targets3d[0].valid, c.quality != 0 ? 1 : 0);
  }
}

}  // namespace
}  // namespace velmar
