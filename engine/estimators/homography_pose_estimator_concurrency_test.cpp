/*
 * Two threads each estimate the pose of one shared, only-read scene up to five times, writing to
 * their own result slots, which are checked after both have joined.
 */
#include "engine/estimators/homography_pose_estimator.h"

#include <gtest/gtest.h>

#include "engine/estimators/homography_pose_estimator_test_support.h"

namespace velmar {
namespace {

using namespace homography_pose_estimator_test;

using HomographyPoseEstimatorConcurrencyTest = HomographyPoseEstimatorTest;

// The two hypotheses of a two-view initialisation run at the same time on their own
// estimators and share the process-wide random source.
TEST_F(HomographyPoseEstimatorConcurrencyTest, ConcurrentEstimatorsShareTheRandomSource) {
  PlanarScene scene;
  // 30 of the 100 points are outliers; 0.5 px noise stays well inside the 5 px gate, so the flags
  // should match whatever samples the interleaved draws give.
  scene.generate(100, 0.3, 0.5f, 9);
  bool planarResults[2] = {false, false};
  std::vector<int32_t> threadFlags[2];
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 2; ++worker) {
    // The index is copied because the loop changes it while threads run.
    workers.emplace_back([&, worker] {
      HomographyPoseEstimator own;
      TooN::SE3<float> ownPose;
      for (int round = 0; round < 5; ++round) {
        planarResults[worker] =
            own.estimatePoseFromPoints(scene.target, scene.camera2d, {}, threadFlags[worker],
                                       ownPose, false, scene.description);
        // Stopping here keeps a later round from overwriting the failure.
        if (!planarResults[worker]) return;
      }
    });
  }
  for (std::thread& thread : workers) thread.join();
  EXPECT_TRUE(planarResults[0]);
  EXPECT_TRUE(planarResults[1]);
  EXPECT_EQ(threadFlags[0], scene.truth);
  EXPECT_EQ(threadFlags[1], scene.truth);
}

}  // namespace
}  // namespace velmar
