/*
 * Drives PatchTracker on rendered planar and cylindrical targets and on hand-made point lists, and
 * compares poses, flags, counters and histories with known truth. The scene tests start a tracker
 * at a known pose, feed it frames in order through `track` or `processFrame`, and then read or
 * overwrite its members. The narrower tests skip `start` and set just the state that the method
 * under test reads, such as `frameCount`, `started` or `currentFrame`, so those assignments must
 * come before the call. Each test builds its own trackers, so no tracker state passes from one
 * test to the next. The last test runs the full cycle of process, paint mask and post-process
 * until the target is lost.
 */
#include "engine/tracking/patch_tracker.h"

#include <gtest/gtest.h>

#include "engine/tracking/patch_tracker_fixture_test_support.h"

namespace velmar {
namespace {

using namespace patch_tracker_fixture_test;

TEST_F(PlanarScene, FrameWithoutLevelZeroPixelsReturnsTrueAndChangesNothing) {
  auto tracker = startedTracker();
  ASSERT_TRUE(track(*tracker, 0, 3));
  const Pose before = tracker->currentPose;
  // Taken by value, because the tracker's result is read again after each frame below and has to
  // be compared with the state from before.
  const TrackingResult result = *tracker->result();
  KeyFrame empty = frameAt(truth(3));
  empty->levels[0].im = Layer<unsigned char>();
  MultiFrame noKeyFrame;
  // Two ways of having no pixels: a key frame whose level 0 image is empty, and a multi-frame that
  // holds no key frame at all. Both must count as "still tracking", not as a loss.
  for (const MultiFrame& frame : {makeMultiFrame(empty), noKeyFrame}) {
    EXPECT_TRUE(tracker->processFrame(frame));
    // Frames 0, 1 and 2 were counted by `track`; a skipped frame must not advance the counter,
    // since other behaviour such as the coarse threshold depends on it.
    EXPECT_EQ(tracker->frameCount, 3);
    EXPECT_EQ((tracker->currentPose.ln() - before.ln()), TooN::makeVector(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(tracker->result()->targetPose, result.targetPose);
  }
}

TEST_F(PlanarScene, TracksAndReportsPoseBoxAndProjection) {
  auto tracker = startedTracker();
  // The end index is exclusive: frames 0 to 11 are processed, which is why the pose is compared
  // with `truth(11)`.
  ASSERT_TRUE(track(*tracker, 0, 12));
  EXPECT_TRUE(tracker->coarseGood);
  EXPECT_TRUE(tracker->fineGood);
  EXPECT_FALSE(tracker->justStarted);
  EXPECT_LT(rotationErrorDegrees(tracker->currentPose, truth(11)), 1.0);

  const TrackingResult& result = *tracker->result();
  EXPECT_TRUE(result.valid);
  EXPECT_EQ(result.trackingState, 1);
  EXPECT_EQ(result.trackerNumber, 1);
  EXPECT_EQ(result.target.name, "coffee");
  // The reported frame: origin moved onto the target plane, y and z turned over.
  const Pose reported =
      tracker->currentPose * Pose(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 1.0f)) *
      Pose(TooN::SO3<float>(TooN::makeVector(std::numbers::pi_v<float>, 0.0f, 0.0f)),
           TooN::makeVector(0.0f, 0.0f, 0.0f));
  // The matrix is column-major, so the translation sits in elements 12 to 14. The camera pose
  // checks below rely on the same layout: element 0 is 1 and element 12 is 0, as in an identity
  // matrix.
  const zentavio::sdk::Matrix4 expected = se3ToMatrix4ColumnMajor(reported);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(result.targetPose[i], expected.elementAt(i), 1e-5f) << i;
  EXPECT_EQ(result.cameraPose[0], 1.0f);
  EXPECT_EQ(result.cameraPose[12], 0.0f);
  EXPECT_EQ(result.projectionMatrix, camera.oglProjectionMatrix);
  // The box is x, y, width, height, whereas the result holds two corners, so the lower edge is
  // `box[1] + box[3]`.
  const std::array<int32_t, 4> box = tracker->boundingBox();
  EXPECT_EQ(result.target.boxMin[0], static_cast<float>(box[0]));
  EXPECT_EQ(result.target.boxMax[1], static_cast<float>(box[1] + box[3]));
  EXPECT_GT(box[2], 100);
}

TEST_F(PlanarScene, DynamicConfigurationTracksWithTheRefinedFineSearch) {
  ImageTrackerConfiguration settings = builtIn();
  settings.USE_DYNAMIC_CONFIG = true;
  auto tracker = startedTracker(settings);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(tracker->processFrame(makeMultiFrame(frameAt(truth(i))))) << i;
    // Called after every frame with a short runtime. The work level starts at its upper limit of
    // 1, so it has to stay there, and the run keeps its full number of points.
    tracker->adaptToRuntime(10.0f);
  }
  EXPECT_FALSE(tracker->justStarted);
  EXPECT_EQ(tracker->workLevel, 1.0f);
  int refined = 0;
  for (const TrackingPoint* point : tracker->finePoints) {
    // A negative `subPixPos[0]` means the point has no sub-pixel position, so a point counts only
    // if it was both found and refined.
    refined += point->found && point->subPixPos[0] >= 0.0f ? 1 : 0;
  }
  EXPECT_GT(refined, 20);
  EXPECT_LT(rotationErrorDegrees(tracker->currentPose, truth(19)), 1.0);
}

TEST_F(PlanarScene, DepthImageAndImageScaleReachTheResult) {
  auto tracker = startedTracker();
  ASSERT_TRUE(track(*tracker, 0, 5));
  KeyFrame frame = frameAt(truth(5));
  // The target lies about 1.6 away: a depth of 3 everywhere is a ratio near 1.9.
  frame->depthImage = Layer<float>(kWidth, kHeight);
  // A depth of 3 over a distance of about 1.6 gives roughly 1.88, which is why the ratio is
  // expected between 1.5 and 2.5.
  std::fill(frame->depthImage.data, frame->depthImage.data + kWidth * kHeight, 3.0f);
  // Half scale means that the reported box is in pixels twice as fine as the processed frame. A
  // box with x 100 and width 200 is reported from 200 to 600, while `boundingBox()` itself stays
  // in processed-frame pixels.
  frame->imageScale = 0.5f;
  ASSERT_TRUE(tracker->processFrame(makeMultiFrame(frame)));
  EXPECT_GT(tracker->depthScale, 1.5f);
  EXPECT_LT(tracker->depthScale, 2.5f);
  EXPECT_EQ(tracker->result()->pointRatio, tracker->depthScale);
  const std::array<int32_t, 4> box = tracker->boundingBox();
  EXPECT_EQ(tracker->result()->target.boxMin[0], static_cast<float>(box[0] * 2));
  EXPECT_EQ(tracker->result()->target.boxMax[0], static_cast<float>(box[0] * 2 + box[2] * 2));
}

TEST_F(PlanarScene, BothStagesFailingWithoutExternalPoseLosesTheTarget) {
  auto tracker = startedTracker();
  ASSERT_TRUE(track(*tracker, 0, 8));
  // Nothing can be matched in the empty scene and no device pose comes with it, so a single such
  // frame ends the tracking. The bridging counter stays at 0 because no bridge was tried.
  EXPECT_FALSE(tracker->processFrame(makeMultiFrame(emptyScene())));
  EXPECT_FALSE(tracker->isTracking());
  EXPECT_EQ(tracker->externalPoseFrames, 0);
}

TEST_F(PlanarScene, WithoutCoarseStageTracksOnTheFineStageAlone) {
  ImageTrackerConfiguration settings = builtIn();
  settings.MATCHING_ALGO_COARSE = 0;
  auto tracker = startedTracker(settings);
  // The first frame is run on its own because the stage flags are checked from the second frame
  // on, when the tracker has left its start-up step.
  ASSERT_TRUE(track(*tracker, 0, 1));
  for (int i = 1; i < 15; ++i) {
    ASSERT_TRUE(tracker->processFrame(makeMultiFrame(frameAt(truth(i))))) << i;
    EXPECT_FALSE(tracker->coarseGood);
    EXPECT_TRUE(tracker->fineGood);
    // With the coarse algorithm set to 0 the stage must select no points at all, not just fail,
    // and the fine stage has to cope with the bare prediction.
    EXPECT_TRUE(tracker->coarsePoints.empty());
  }
  EXPECT_LT(rotationErrorDegrees(tracker->currentPose, truth(14)), 1.0);
}

TEST_F(PlanarScene, ResetRestartsAtTheCurrentPoseWithReinitialisation) {
  auto tracker = startedTracker();
  ASSERT_TRUE(track(*tracker, 0, 10));
  // Both values are set to something other than their reset state, so the checks below prove that
  // `reset` cleared them. A scale of -1 stands for "not known".
  tracker->targetOffsetValid = true;
  tracker->targetScale = 2.0;
  tracker->reset();
  EXPECT_FALSE(tracker->targetOffsetValid);
  EXPECT_EQ(tracker->targetScale, -1.0);
  // Processes frame 10 only. The restart happens inside this call: the counter begins again and
  // reaches 1, and the pose held from frame 9 is the starting point from which frame 10 must be
  // found.
  ASSERT_TRUE(track(*tracker, 10, 11));
  EXPECT_EQ(tracker->frameCount, 1);  // restarted
  EXPECT_TRUE(tracker->justStarted);
  EXPECT_FALSE(tracker->restartPending);
  EXPECT_FALSE(tracker->started);
  EXPECT_LT(rotationErrorDegrees(tracker->currentPose, truth(10)), 1.0);
}

TEST_F(PlanarScene, ExtendedTrackingCallbackStartsAfterTheFifthFrame) {
  std::vector<int> calls;
  // The callback needs the tracker, but it is created before the tracker exists. It therefore
  // reaches it through this pointer, which must be set before the first frame is processed.
  PatchTracker* self = nullptr;
  auto tracker = startedTracker(builtIn(), [&](int32_t datasetTarget, int32_t unique,
                                               const Model2d& calledModel, const Pose&) {
    EXPECT_EQ(datasetTarget, kTargetId);
    EXPECT_EQ(unique, 1);
    EXPECT_EQ(calledModel.get(), model.get());
    calls.push_back(self->frameCount);
  });
  self = tracker.get();
  EXPECT_TRUE(tracker->extendedTracking);
  ASSERT_TRUE(track(*tracker, 0, 8));
  // `frameCount` has already been raised when the callback runs, so the first call sees 6. Eight
  // frames give three calls, for frames 6, 7 and 8.
  EXPECT_EQ(calls, (std::vector<int>{6, 7, 8}));
  // With a callback installed the state is reported as -1, whereas a tracker without one reports 1
  // for a good frame.
  EXPECT_EQ(tracker->result()->trackingState, -1);
}

TEST_F(ExternalPoseScene, PhysicalHeightGivesTheScaleWithoutEstimation) {
  auto tracker = startedTracker();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(tracker->processFrame(makeMultiFrame(withDevicePose(frameAt(truth(i)), i))));
  }
  // Compared exactly, because the scale comes straight from the known physical size and is not
  // fitted. The empty sample list below confirms that the estimator collected nothing.
  EXPECT_EQ(tracker->targetScale, 0.25);
  EXPECT_TRUE(tracker->offsetEstimator.externalSamples().empty());
  ASSERT_TRUE(tracker->targetOffsetValid);
  // The product of the offset and the inverse of the true world pose is the identity when they
  // agree. The norm of its logarithm therefore measures the remaining error in rotation and
  // translation together.
  EXPECT_LT(TooN::norm((tracker->targetOffset * world.inverse()).ln()), 0.02f);
}

TEST_F(ExternalPoseScene, ExternalPoseBridgesAtMostTwoFrames) {
  auto tracker = startedTracker();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(tracker->processFrame(makeMultiFrame(withDevicePose(frameAt(truth(i)), i))));
  }
  ASSERT_TRUE(tracker->targetOffsetValid);
  // A planar target is bridged only while the template is unsure, so the flag is forced here.
  // Without it the first empty frame would already lose the target.
  tracker->templateUnsure = true;
  for (int bridged = 1; bridged <= 2; ++bridged) {
    // Frames 0 to 5 were tracked normally, so the bridged frames are 6 and 7, each with the device
    // pose of its own index.
    const int index = 5 + bridged;
    ASSERT_TRUE(tracker->processFrame(makeMultiFrame(withDevicePose(emptyScene(), index))));
    // During a bridge the external pose stands in for the coarse result, so the coarse flag is
    // true although no point matched, while the fine flag shows the real failure.
    EXPECT_TRUE(tracker->coarseGood);
    EXPECT_FALSE(tracker->fineGood);
    EXPECT_EQ(tracker->externalPoseFrames, bridged);
    EXPECT_LT(rotationErrorDegrees(tracker->currentPose, truth(index)), 1.5);
    EXPECT_LT(relativeTranslationError(tracker->currentPose, truth(index),
                                       TooN::makeVector(0.0f, 0.0f, 1.0f)),
              0.03);
  }
  // The third empty frame in a row exceeds the limit of two: the target is lost and the counter
  // goes back to 0.
  EXPECT_FALSE(tracker->processFrame(makeMultiFrame(withDevicePose(emptyScene(), 8))));
  EXPECT_EQ(tracker->externalPoseFrames, 0);
}

TEST_F(ExternalPoseScene, PlanarTargetIsNotBridgedWhileTheTemplateIsSure) {
  ImageTrackerConfiguration settings = builtIn();
  settings.MATCHING_ALGO_FINE = 1;  // no template refinement to make it unsure
  auto tracker = startedTracker(settings);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(tracker->processFrame(makeMultiFrame(withDevicePose(frameAt(truth(i)), i))));
  }
  ASSERT_TRUE(tracker->targetOffsetValid);
  // Everything else is as in the bridging test, including a valid offset, so this flag alone
  // decides that the first empty frame loses the target.
  tracker->templateUnsure = false;
  EXPECT_FALSE(tracker->processFrame(makeMultiFrame(withDevicePose(emptyScene(), 6))));
}

// The coarse predictions follow the image motion measured at level 3 only beyond 2 pixels there.
TEST_F(PlanarScene, ImageMotionMovesCoarsePredictionsOnlyBeyondTwoLevelThreePixels) {
  struct Case {
    float shiftPixels;  // level 0, along x
    bool moved;
  };
  // One pixel at level 3 covers 8 pixels at level 0. A shift of 24 is therefore 3 level-3 pixels
  // and passes the limit of 2 in either direction, while a shift of 8 is just 1 and must be
  // ignored.
  for (const Case& c : {Case{24.0f, true}, Case{-24.0f, true}, Case{8.0f, false}}) {
    auto tracker = startedTracker();
    const Pose pose = truth(0);
    const float depth = (pose * TooN::makeVector(0.0f, 0.0f, 1.0f))[2];
    // A sideways move t at depth z shifts the projection by focal * t / z pixels. Solving for t
    // gives shift * z / focal, so the target centre moves by exactly `shiftPixels` in the image.
    const Pose shifted =
        Pose(TooN::SO3<float>(), TooN::makeVector(c.shiftPixels * depth / kFocal, 0.0f, 0.0f)) *
        pose;
    tracker->previousFrame = frameAt(pose);
    tracker->currentFrame = frameAt(shifted);
    tracker->currentPose = pose;  // the prediction (no velocity yet) does not see the motion
    tracker->started = false;
    tracker->predictPose(tracker->currentFrame);
    // Guards the set-up: the target has to cover a large part of the image, or the motion measured
    // between the two frames would come mainly from the background.
    ASSERT_GT(tracker->projectedTargetArea(), 10000.0f);
    TrackingPoint point;
    point.pixProjected = TooN::makeVector(100.0f, 90.0f);
    tracker->coarsePoints = {&point};
    tracker->shiftCoarsePointsByImageMotion();
    if (c.moved) {
      // The tolerance of 4 is half a level-3 pixel, the resolution at which the motion is
      // measured.
      EXPECT_NEAR(point.pixProjected[0], 100.0f + c.shiftPixels, 4.0f) << c.shiftPixels;
      EXPECT_NEAR(point.pixProjected[1], 90.0f, 4.0f);
    } else {
      EXPECT_EQ(point.pixProjected, TooN::makeVector(100.0f, 90.0f));
    }
  }
}

TEST(PatchTrackerThresholds, CoarseThresholdRampsFromStartValue) {
  PatchTracker tracker(kPatchTracker, 1, "t_1", 1, 1, builtIn());
  struct Case {
    int frameCount;
    double threshold;
  };
  // The threshold falls linearly by 0.013 per frame from 0.88 and stops at 0.75 from frame 10 on.
  // At frame 5 it is 0.88 - 5 * 0.013 = 0.815.
  for (const Case& c : {Case{0, 0.88}, Case{1, 0.867}, Case{5, 0.815}, Case{9, 0.763},
                        Case{10, 0.75}, Case{40, 0.75}}) {
    tracker.frameCount = c.frameCount;
    EXPECT_NEAR(tracker.coarseCorrelationThreshold(), c.threshold, 1e-12) << c.frameCount;
  }
}

TEST(PatchTrackerConfiguration, DocumentValuesCannotOverflowTheBanks) {
  struct Case {
    // The first row holds the requested settings, the second the values the tracker must end up
    // with.
    int maxPatches, patchSize, coarse, fine, init;
    int bank, side, coarseCount, fineCount;
  };
  // The first case fits and passes unchanged. In the second, a bank of 10 cuts 500 coarse points
  // to 10, and -3 fine points become 0. In the third, a bank of 0 is raised to 1, which also
  // limits both point counts to 1, and the patch side is cut to its maximum. In the last, an
  // oversized bank is cut to its maximum and a negative side becomes 1, while 40 and 90 still fit.
  for (const Case& c :
       {Case{256, 8, 40, 90, 256, 256, 8, 40, 90}, Case{10, 8, 500, -3, 1000, 10, 8, 10, 0},
        Case{0, 100000, 40, 90, 256, 1, PatchTracker::kMaxPatchSide, 1, 1},
        Case{1 << 30, -4, 40, 90, 256, PatchTracker::kMaxPatchBankSize, 1, 40, 90}}) {
    ImageTrackerConfiguration settings = builtIn();
    settings.MAX_NUM_PATCHES = c.maxPatches;
    settings.PATCH_SIZE_COARSE = c.patchSize;
    settings.COARSEPOINTS = c.coarse;
    settings.FINEPOINTS = c.fine;
    settings.NUM_INIT_POINTS = c.init;
    PatchTracker tracker(kPatchTracker, 1, "t_1", 1, 1, settings);
    EXPECT_EQ(tracker.bankSize(), c.bank);
    EXPECT_EQ(tracker.patchSide(), c.side);
    EXPECT_EQ(tracker.coarsePointCount, c.coarseCount);
    EXPECT_EQ(tracker.finePointCount, c.fineCount);
  }
}

TEST_F(PlanarScene, SmallBanksTrackWithSelectionsCutToTheBank) {
  ImageTrackerConfiguration settings = builtIn();
  settings.MAX_NUM_PATCHES = 30;
  settings.NUM_INIT_POINTS = 5000;
  settings.FINEPOINTS = 400;
  settings.USE_DYNAMIC_CONFIG = true;
  auto tracker = startedTracker(settings);
  for (int i = 0; i < 8; ++i) {
    // The return value is left unchecked on purpose: the limits below must hold whether or not so
    // few points are enough to keep the target.
    tracker->processFrame(makeMultiFrame(frameAt(truth(i))));
    EXPECT_LE(tracker->finePoints.size(), 30u);
    EXPECT_LE(tracker->coarsePoints.size(), 30u);
    // A very short runtime pushes the work level, and with it the point counts, upwards. This is
    // the direction in which the counts could outgrow the bank of 30, so the limits are checked
    // again afterwards.
    tracker->adaptToRuntime(1.0f);
    EXPECT_LE(tracker->finePointCount, 30);
    EXPECT_LE(tracker->coarsePointCount, 30);
  }
}

// A frame of random texture and a list of points predicted at known places; `matching` of
// them get the frame's own block as template, the others a template from another image.
struct SearchFixture {
  SearchFixture(PatchTracker& tracker, int count, int matching)
      : frame(
            makeKeyFrame(tracking_test::randomImage(200, 160, 21), pinholeCamera(200, 160, 200))) {
    const Layer<unsigned char> other = tracking_test::randomImage(200, 160, 22);
    tracker.currentFrame = frame;
    for (int i = 0; i < count; ++i) {
      auto point = std::make_unique<TrackingPoint>();
      // The points form a grid of ten per row, 16 pixels apart in x and 12 in y. With 100 points
      // the last lies at (164, 128), so every 8 by 8 block stays inside the 200 by 160 image.
      const int x = 20 + (i % 10) * 16;
      const int y = 20 + (i / 10) * 12;
      point->pixProjected = TooN::makeVector(static_cast<float>(x), static_cast<float>(y));
      point->sceneLevel = 0;
      // A level of -1 means the point has no match from an earlier stage of this frame, so a miss
      // really leaves it unfound.
      point->foundLevel = -1;
      const Layer<unsigned char>& source = i < matching ? frame.level(0).im : other;
      // The slot index must equal the point's position in `points`, because the search pairs the
      // list with the bank by index. Bank 1 is also the one named in the `searchPatches` calls
      // below.
      unsigned char* patch = tracker.patchBuffer(1, i);
      // The point lies at row 4, column 4 of its block, so the copy begins 4 pixels up and to the
      // left. The first point, at (20, 20), gets rows and columns 16 to 23.
      for (int r = 0; r < 8; ++r) std::memcpy(patch + r * 8, source.row(y - 4 + r) + x - 4, 8);
      points.push_back(point.get());
      owned.push_back(std::move(point));
    }
  }

  KeyFrame frame;
  // Owns the points on the heap. The raw pointers in `points` stay valid when this vector grows,
  // but only as long as the fixture lives.
  std::vector<std::unique_ptr<TrackingPoint>> owned;
  std::vector<TrackingPoint*> points;
};

TEST(PatchTrackerSearch, ReinitialisationNeedsMoreThanAFifthOfTheAttemptsMatched) {
  struct Case {
    int matching;
    bool success;
  };
  // The limit is strict: of 100 attempts a fifth is 20, so 20 matches fail and 21 pass.
  for (const Case& c : {Case{21, true}, Case{20, false}}) {
    PatchTracker tracker(kPatchTracker, 1, "t_1", 1, 1, builtIn());
    // Selects the re-initialisation rule, which asks for a share of the attempts instead of the
    // fixed minimum number used for a running tracker.
    tracker.started = true;
    SearchFixture scene(tracker, 100, c.matching);
    double score = 0.0;
    EXPECT_EQ(tracker.searchPatches(scene.points, 8, 5, score, 1, false, true, -1), c.success);
    int found = 0;
    for (const TrackingPoint* point : scene.points) found += point->found ? 1 : 0;
    // The points keep their individual results even when the call as a whole reports failure.
    EXPECT_EQ(found, c.matching);
    EXPECT_NEAR(scene.points[0]->pixFound[0], 20.0f, 0.1f);
    EXPECT_NEAR(scene.points[0]->pixFound[1], 20.0f, 0.1f);
    EXPECT_EQ(scene.points[99]->pixFound, TooN::makeVector(-1.0f, -1.0f));
    // Some 80 of the points have no match, yet the score stays near 1, so it reflects the matched
    // points alone.
    EXPECT_GT(score, 0.99);
  }
}

TEST(PatchTrackerSearch, TrackedStagesNeedMinInliersMatches) {
  // The list has 20 points, so 5 matches are a quarter and would satisfy the re-initialisation
  // rule. They fail here because a running tracker needs at least 6.
  for (const int matching : {5, 6}) {
    PatchTracker tracker(kPatchTracker, 1, "t_1", 1, 1, builtIn());
    // Past frame 10 the correlation threshold has come down to its final value, and `started` is
    // left unset, so the rule for a running tracker applies.
    tracker.frameCount = 20;
    SearchFixture scene(tracker, 20, matching);
    double score = 0.0;
    EXPECT_EQ(tracker.searchPatches(scene.points, 8, 5, score, 1, false, true, -1), matching >= 6);
  }
}

TEST(PatchTrackerSearch, BorderPointsAreRejectedOrSearchedInAClippedWindow) {
  PatchTracker tracker(kPatchTracker, 1, "t_1", 1, 1, builtIn());
  SearchFixture scene(tracker, 2, 2);
  // Patch would leave the image: rejected before any search.
  scene.points[0]->pixProjected = TooN::makeVector(3.0f, 50.0f);
  // Set beforehand so that the check below proves that the rejection clears an old flag. At x = 3
  // the block would begin at column -1.
  scene.points[0]->found = true;
  // Window clipped at the left border but still a patch wide: searched and found.
  TrackingPoint& clipped = *scene.points[1];
  clipped.pixProjected = TooN::makeVector(6.0f, 40.0f);
  unsigned char* patch = tracker.patchBuffer(1, 1);
  // Copies the frame's block around (6, 40), which is rows 36 to 43 and columns 2 to 9. The true
  // match therefore lies exactly at the predicted position, inside the clipped window.
  for (int r = 0; r < 8; ++r)
    std::memcpy(patch + r * 8, scene.frame.level(0).im.row(36 + r) + 2, 8);
  tracker.frameCount = 20;
  double score = 0.0;
  tracker.searchPatches(scene.points, 8, 5, score, 1, false, true, -1);
  EXPECT_FALSE(scene.points[0]->found);
  EXPECT_EQ(scene.points[0]->pixFound, TooN::makeVector(-1.0f, -1.0f));
  EXPECT_TRUE(clipped.found);
  EXPECT_NEAR(clipped.pixFound[0], 6.0f, 0.1f);
  EXPECT_NEAR(clipped.pixFound[1], 40.0f, 0.1f);
}

TEST(PatchTrackerSearch, MissKeepsAnEarlierResultOfTheFrame) {
  PatchTracker tracker(kPatchTracker, 1, "t_1", 1, 1, builtIn());
  SearchFixture scene(tracker, 1, 0);
  TrackingPoint& point = *scene.points[0];
  // Sets up a match made earlier in the same frame at level 1, while the point is now searched at
  // level 0 with a template that cannot match.
  point.foundLevel = 1;
  point.sceneLevel = 0;
  point.pixFound = TooN::makeVector(30.0f, 31.0f);
  double score = 0.0;
  tracker.frameCount = 20;
  tracker.searchPatches(scene.points, 8, 5, score, 1, false, true, -1);
  // The miss falls back to the earlier match: the point remains found at its old position, and its
  // level returns to 1, the level of that match. It is not an inlier until a pose estimate
  // confirms it.
  EXPECT_TRUE(point.found);
  EXPECT_FALSE(point.isInlier);
  EXPECT_EQ(point.sceneLevel, 1);
  EXPECT_EQ(point.pixFound, TooN::makeVector(30.0f, 31.0f));
  // With no match in the list there is nothing to average, so callers must be ready for a score
  // that is not a number.
  EXPECT_TRUE(std::isnan(score));
}

TEST(PatchTrackerCylinder, WeakTemplatesAreDropped) {
  struct Case {
    int validPixels;  // of the 64 in the block
    int greyRange;
    bool kept;
  };
  // Both limits are inclusive: at least 48 of the 64 pixels, three quarters, must be covered, and
  // the grey values must span at least 50. The second case has ample contrast but one pixel too
  // few, the third is fully covered but one grey step too flat.
  for (const Case& c :
       {Case{48, 50, true}, Case{47, 120, false}, Case{64, 49, false}, Case{64, 50, true}}) {
    PatchTracker tracker(kPatchTracker, 1, "t_1", 1, 1, builtIn());
    tracker.model->info.isCylinder = 1;
    tracker.currentFrame = makeKeyFrame(Layer<unsigned char>(64, 48), pinholeCamera(64, 48, 60));
    tracker.cylinderAppearance.assign(5, Image<unsigned char>(Layer<unsigned char>(32, 24)));
    tracker.cylinderMask.assign(5, Image<unsigned char>(Layer<unsigned char>(32, 24)));
    Image<unsigned char>& appearance = tracker.cylinderAppearance[1];
    Image<unsigned char>& mask = tracker.cylinderMask[1];
    // Level 1 gets fresh images, so drawing into them leaves the other four levels alone whether
    // or not the assigned copies share their pixels.
    appearance = Image<unsigned char>(Layer<unsigned char>(32, 24));
    mask = Image<unsigned char>(Layer<unsigned char>(32, 24));
    for (int i = 0; i < 64; ++i) {
      // Grey values alternate between 100 and 100 + `greyRange` along each row, so the range of
      // the block is exactly the tested one. The mask marks the first `validPixels` in row order;
      // 48 covers the upper six rows.
      appearance.row(8 + i / 8)[10 + i % 8] =
          static_cast<unsigned char>(100 + (i % 2) * c.greyRange);
      mask.row(8 + i / 8)[10 + i % 8] = i < c.validPixels ? 1 : 0;
    }
    TrackingPoint point;
    point.sceneLevel = 1;
    // Halved for level 1 this is (14, 12), and subtracting half a patch gives the corner.
    point.pixProjected = TooN::makeVector(28.0f, 24.0f);  // level-1 corner (10, 8)
    TrackingPoint outside;
    outside.sceneLevel = 1;
    // At level 1 this is x = 31, so the block would span columns 27 to 34 of an image 32 wide, and
    // the point is dropped.
    outside.pixProjected = TooN::makeVector(62.0f, 24.0f);
    // The point to be dropped comes first, so the kept one must move to the front and its template
    // must land in slot 0, as checked below.
    std::vector<TrackingPoint*> points{&outside, &point};
    tracker.extractCylinderTemplates(points, 0, -1, false);
    ASSERT_EQ(points.size(), c.kept ? 1u : 0u) << c.validPixels << " " << c.greyRange;
    if (c.kept) {
      EXPECT_EQ(tracker.patchBuffer(0, 0)[1], 100 + c.greyRange);
      // A kept template with uncovered pixels is marked as lying near the border: 48 of 64 sets
      // the flag, 64 of 64 does not.
      EXPECT_EQ(point.nearImageBorder, c.validPixels < 64);
    }
  }
}

TEST(PatchTrackerCylinder, RenderedValuesRoundHalfUpAndClamp) {
  struct Case {
    float sum, count;
    int value;
  };
  // Each case divides sum by count and rounds: 254.6 gives 255, 21 / 2 = 10.5 rounds up to 11,
  // 20.8 / 2 = 10.4 goes down to 10, 0.4 becomes 0, and 255 must not run over into 256.
  for (const Case& c : {Case{254.6f * 5, 5, 255}, Case{21, 2, 11}, Case{20.8f, 2, 10},
                        Case{0.4f, 1, 0}, Case{255, 1, 255}}) {
    EXPECT_EQ(PatchTracker::renderedValue(c.sum, c.count), c.value) << c.sum << "/" << c.count;
  }
}

// A cylinder target whose back half is white and front half mid-grey, seen from the front:
// the rendered appearance holds only front values, the rest stays black and uncovered.
TEST(PatchTrackerCylinder, FarSideColumnsStayBlackAndUncovered) {
  Layer<unsigned char> image(200, 100);
  for (int y = 0; y < 100; ++y) {
    // The columns 50 to 149 are the half facing the camera. Since the front is 100 and the back
    // 250, a rendered value above 100 can only come from the far side.
    for (int x = 0; x < 200; ++x) image.row(y)[x] = (x < 50 || x >= 150) ? 250 : 100;
  }
  const Model2d model = cylinderModel(image, "can");
  const CameraModel_<float> camera = pinholeCamera(kWidth, kHeight, kFocal);
  const CylinderGeometry geometry(200, 100, model->info.baseCircumference);
  // From 1.2 in front (+y), at mid height, image y along -z.
  const Pose pose = lookAtPose(TooN::makeVector(0.0, 1.2, geometry.halfHeight),
                               TooN::makeVector(0.0, 0.0, geometry.halfHeight), 0.0,
                               TooN::makeVector(0.0, 0.0, -1.0));
  PatchTracker tracker(kPatchTracker, 1, "can_1", 1, 1, ImageTrackerConfiguration(false, true));
  InitResult init;
  init.model = model;
  init.pose = pose;
  tracker.start(camera, init);
  const Layer<unsigned char> frame = renderCylinder(image, geometry, pose, camera, image);
  tracker.currentFrame = makeKeyFrame(frame, camera);
  // After this call the rendered appearance and its coverage mask exist for the pose; the checks
  // below read both.
  tracker.predictPose(tracker.currentFrame);

  ASSERT_EQ(tracker.cylinderAppearance.size(), 5u);
  const Image<unsigned char>& rendered = tracker.cylinderAppearance[1];
  const Image<unsigned char>& covered = tracker.cylinderMask[1];
  ASSERT_EQ(rendered.width, kWidth / 2);
  int coveredCount = 0;
  int frontValues = 0;
  for (int y = 0; y < rendered.height; ++y) {
    for (int x = 0; x < rendered.width; ++x) {
      const int value = rendered.row(y)[x];
      EXPECT_LE(value, 100) << x << "," << y;  // never a back-half value
      if (covered.row(y)[x] != 0) ++coveredCount;
      if (value == 100) ++frontValues;
      if (covered.row(y)[x] == 0) {
        EXPECT_EQ(value, 0);
      }
    }
  }
  // Without these two checks an entirely black, uncovered image would pass the loop above. More
  // than half of the covered pixels must hold the exact front value.
  EXPECT_GT(coveredCount, 500);
  EXPECT_GT(frontValues, coveredCount / 2);
  // Level 0 is empty, level k halves level k - 1.
  EXPECT_EQ(tracker.cylinderAppearance[0].width, kWidth);
  // Level 0 has its full size but nothing is drawn there, so code that needs rendered pixels must
  // start at level 1.
  EXPECT_EQ(*std::max_element(tracker.cylinderMask[0].data,
                              tracker.cylinderMask[0].data + kWidth * kHeight),
            0);
  EXPECT_EQ(tracker.cylinderAppearance[4].width, kWidth / 16);
}

TEST(PatchTrackerRefinement, SmoothedPoseWeighsTheNewestMostly) {
  // The newest pose is the last entry; its value is 3 in the translation and 0.3 in the first
  // rotation element.
  const std::vector<std::array<float, 7>> pair = {{1, 1, 1, 0.1f, 0, 0, 0},
                                                  {3, 3, 3, 0.3f, 0, 0, 0}};
  // With a sigma of 0.1 the older pose gets a weight of exp(-50), so the newest value comes back
  // unchanged. With 1000 both weigh the same and 0.1 and 0.3 average to 0.2.
  EXPECT_NEAR(PatchTracker::smoothPoseHistory(2, 0.1, pair)[0], 3.0f, 1e-6f);
  EXPECT_NEAR(PatchTracker::smoothPoseHistory(2, 1000.0, pair)[3], 0.2f, 1e-6f);
  // sigma 1: weights 1 and exp(-0.5) of the same normalisation.
  const double newest = 1.0 / (1.0 + std::exp(-0.5));
  // The newest pose gets a share of 1 / 1.6065, about 0.62, so the expected value is about 2.24.
  EXPECT_NEAR(PatchTracker::smoothPoseHistory(2, 1.0, pair)[1], 3.0 * newest + 1.0 * (1.0 - newest),
              1e-6);
  std::vector<std::array<float, 7>> history;
  for (int i = 0; i < 6; ++i) history.push_back({static_cast<float>(i), 0, 0, 0, 0, 0, 0});
  double weighted = 0.0;
  double sum = 0.0;
  // The history holds six poses but the window is five: i counts back from the newest value 5 to
  // the value 1. The divisor 0.25 is the square of sigma 0.5, and the result is about 4.88.
  for (int i = 0; i < 5; ++i) {
    const double w = std::exp(-0.5 * i * i / 0.25);
    weighted += w * (5 - i);
    sum += w;
  }
  EXPECT_NEAR(PatchTracker::smoothPoseHistory(5, 0.5, history)[0], weighted / sum, 1e-5);
}

TEST(PatchTrackerRefinement, CorrectionAngleHistoryResetsAndAverages) {
  PatchTracker tracker(kPatchTracker, 1, "t_1", 1, 1, builtIn());
  struct Step {
    double angle;
    double used;
    std::size_t kept;
  };
  // An angle above 1.5 empties the history, while 1.5 itself is kept. Until five angles are
  // together the new one is used as it is. At 0.8 the five angles 1.0, 0.2, 0.4, 0.6 and 0.8 sum
  // to 3.0, giving 0.6, and the oldest is then dropped so that four remain. The last step does the
  // same with 0.2 to 1.0.
  for (const Step& step :
       {Step{1.5, 1.5, 1}, Step{1.6, 1.6, 0}, Step{1.0, 1.0, 1}, Step{0.2, 0.2, 2},
        Step{0.4, 0.4, 3}, Step{0.6, 0.6, 4}, Step{0.8, 0.6, 4}, Step{1.0, 0.6, 4}}) {
    EXPECT_DOUBLE_EQ(tracker.recordCorrectionAngle(step.angle), step.used) << step.angle;
    EXPECT_EQ(tracker.templateAngleHistory.size(), step.kept);
  }
  // The last step dropped 0.2, so 0.4 is now the oldest.
  EXPECT_EQ(tracker.templateAngleHistory.front(), 0.4);
}

// Fine points whose found positions the mirror pose explains exactly.
struct MirrorFixture {
  MirrorFixture(PatchTracker& tracker, const Pose& explaining) {
    const CameraModel_<float> camera = pinholeCamera(kWidth, kHeight, kFocal);
    // The frame is blank, so the choice between the two poses rests on the point positions alone.
    tracker.currentFrame = makeKeyFrame(Layer<unsigned char>(kWidth, kHeight), camera);
    for (int i = 0; i < 40; ++i) {
      auto point = std::make_unique<TrackingPoint>();
      // Nine points per row on the target plane z = 1, with x from -0.4 to 0.4. Forty points fill
      // four rows and begin a fifth.
      point->worldPos = TooN::makeVector(-0.4f + 0.1f * (i % 9), -0.25f + 0.12f * (i / 9), 1.0f);
      point->project(explaining, camera);
      // The found position is the projection itself, so the given pose has no reprojection error
      // at all.
      point->pixFound = point->pixProjected;
      point->found = true;
      point->sceneLevel = 0;
      points.push_back(point.get());
      owned.push_back(std::move(point));
    }
  }
  std::vector<std::unique_ptr<TrackingPoint>> owned;
  std::vector<TrackingPoint*> points;
};

TEST(PatchTrackerRefinement, MirrorPoseSwitchesOnlyAfterTwoConsecutiveWins) {
  const Pose fine(TooN::SO3<float>(TooN::makeVector(0.3f, 0.2f, 0.05f)),
                  TooN::makeVector(0.02f, -0.01f, 1.5f));
  const Pose mirrored = PatchTracker::mirrorPose(fine);
  PatchTracker tracker(kPatchTracker, 1, "t_1", 1, 1, builtIn());
  // Gives the motion model a history, so the reset expected after the switch can be seen.
  tracker.motionModel.update(fine);
  EstimationResult fineEstimate;
  // The fine pose is given a large error, while the mirrored pose fits the points exactly and so
  // wins each comparison.
  fineEstimate.inlierMeanSquaredError = 4.0f;

  MirrorFixture scene(tracker, mirrored);
  tracker.finePose = fine;
  tracker.currentPose = fine;
  // One point is marked as not found, so it shows whether the trial of the mirrored pose leaves
  // the flags as they were.
  scene.points[3]->found = false;
  bool updateMotion = true;
  // The first win is only counted: pose, motion update and flags stay as they were, so one
  // ambiguous frame cannot flip the target.
  tracker.checkSecondPose(scene.points, fineEstimate, updateMotion);
  EXPECT_EQ(tracker.secondPoseCount, 1);
  EXPECT_TRUE(updateMotion);
  EXPECT_EQ(tracker.currentPose.ln(), fine.ln());
  EXPECT_FALSE(scene.points[3]->found);  // flags restored
  EXPECT_TRUE(scene.points[4]->found);

  // The second win in a row switches the pose. The jump is not real motion, so the caller is told
  // not to feed it to the motion model, whose history is cleared as well.
  tracker.checkSecondPose(scene.points, fineEstimate, updateMotion);
  EXPECT_EQ(tracker.secondPoseCount, 0);
  EXPECT_FALSE(updateMotion);
  EXPECT_TRUE(tracker.templateUnsure);
  EXPECT_LT(rotationErrorDegrees(tracker.currentPose, mirrored), 0.1);
  EXPECT_EQ(tracker.motionModel.historyCount(), 0);  // reset

  // A frame the fine pose explains ends a run of wins.
  PatchTracker other(kPatchTracker, 1, "t_1", 1, 1, builtIn());
  MirrorFixture own(other, fine);
  other.finePose = fine;
  other.currentPose = fine;
  // Starts one win away from a switch. The points now fit the fine pose and its error is tiny, so
  // the mirrored pose cannot win and the count must go back to 0.
  other.secondPoseCount = 1;
  fineEstimate.inlierMeanSquaredError = 1e-4f;
  updateMotion = true;
  other.checkSecondPose(own.points, fineEstimate, updateMotion);
  EXPECT_EQ(other.secondPoseCount, 0);
  EXPECT_TRUE(updateMotion);
  EXPECT_EQ(other.currentPose.ln(), fine.ln());
}

TEST_F(PlanarScene, FailedAlignmentEmptiesHistoriesAndMarksTheTemplateUnsure) {
  auto tracker = startedTracker();
  ASSERT_TRUE(track(*tracker, 0, 4));
  // Every piece of state that a failed alignment must clear is first given another value, so the
  // checks below cannot pass by default.
  tracker->templateAngleHistory = {0.5, 0.6};
  tracker->templatePoseHistory.assign(3, {0, 0, 1, 0, 0, 0, 0});
  tracker->templateUnsure = false;
  tracker->fineTemplateCost = 3.0f;
  tracker->currentFrame = emptyScene();
  tracker->refineWithTemplate(tracker->currentFrame);
  EXPECT_TRUE(tracker->templateAngleHistory.empty());
  EXPECT_TRUE(tracker->templatePoseHistory.empty());
  EXPECT_TRUE(tracker->templateUnsure);
  EXPECT_EQ(tracker->fineTemplateCost, 0.0f);
  // After a failure the template pose falls back to the current pose, so that the next alignment
  // does not begin from an outdated one.
  EXPECT_EQ(tracker->templatePose.ln(), tracker->currentPose.ln());
}

TEST_F(PlanarScene, SuccessfulAlignmentKeepsTheTargetTrackedWhenTheFineStageFailed) {
  auto tracker = startedTracker();
  ASSERT_TRUE(track(*tracker, 0, 4));
  // The frame is rendered at the very pose the tracker holds, so the alignment begins at its
  // solution and ends close to the current pose. This closeness lets it rescue the failed fine
  // stage.
  tracker->currentFrame = frameAt(tracker->currentPose);
  tracker->fineGood = false;
  tracker->refineWithTemplate(tracker->currentFrame);
  EXPECT_TRUE(tracker->fineGood);
  EXPECT_GT(tracker->fineTemplateCost, 0.0f);
}

// The alignment succeeds for its own pose; when that lies turned well away from the pose the
// tracker holds (the prediction, both stages failed), it must not keep that pose tracked.
TEST_F(PlanarScene, AlignmentFarFromTheCurrentPoseDoesNotKeepAFailedFineStageTracked) {
  auto tracker = startedTracker();
  ASSERT_TRUE(track(*tracker, 0, 4));
  const Pose held = tracker->currentPose;
  // The frame shows the target turned by 0.2 rad about its centre (z = 1 in the target frame).
  const Pose aboutCentre(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 1.0f));
  const Pose turn(TooN::SO3<float>(TooN::makeVector(0.0f, 0.2f, 0.0f)),
                  TooN::makeVector(0.0f, 0.0f, 0.0f));
  // Moves the target's centre to the origin, turns, and moves it back, so the centre stays in
  // place and the target only turns. The turn is about 11.5 degrees.
  tracker->currentFrame = frameAt(held * aboutCentre * turn * aboutCentre.inverse());
  tracker->fineGood = false;
  tracker->refineWithTemplate(tracker->currentFrame);
  EXPECT_GT(tracker->fineTemplateCost, 0.0f);  // the alignment itself succeeded
  EXPECT_FALSE(tracker->fineGood);
  EXPECT_EQ(tracker->currentPose.ln(), held.ln());
}

TEST(PatchTrackerReliability, CountsFollowInliersAndOutliers) {
  PatchTracker tracker(kPatchTracker, 1, "t_1", 1, 1, builtIn());
  TrackingPoint point;
  const std::vector<TrackingPoint*> list{&point};
  struct Step {
    bool inlier;
    int count;
    double score;
  };
  // The score is the count divided by 40, so 3 gives 0.075. A change between inlier and outlier
  // does not count down but begins anew at 1 or -1: after three inliers, one outlier gives -1.
  for (const Step& step : {Step{true, 1, 0.025}, Step{true, 2, 0.05}, Step{true, 3, 0.075},
                           Step{false, -1, -0.025}, Step{false, -2, -0.05}, Step{true, 1, 0.025}}) {
    point.isInlier = step.inlier;
    tracker.updatePointReliability(list);
    EXPECT_EQ(point.trackingCount, step.count);
    EXPECT_DOUBLE_EQ(point.scoreTrackingCount, step.score);
  }
  // The next inlier makes 61, and 61 / 40 would be 1.525, so this shows the cap at 1.
  point.trackingCount = 60;
  point.isInlier = true;
  tracker.updatePointReliability(list);
  EXPECT_EQ(point.scoreTrackingCount, 1.0);
}

TEST(PatchTrackerAdaptation, WorkLevelFollowsTheRuntime) {
  ImageTrackerConfiguration settings = builtIn();
  settings.USE_DYNAMIC_CONFIG = true;
  PatchTracker tracker(kPatchTracker, 1, "t_1", 1, 1, settings);
  tracker.frameCount = 5;
  // Without motion the shift moves (int)(5 * -0.5 * 0.5) = -1 point to the fine stage where both
  // ranges allow it: at work level 0.5 (38 / 72), not at 0 or 1.
  struct Step {
    float runtime;
    float workLevel;
    int coarse, fine;
  };
  // The steps build on each other, since the work level carries over. A runtime of 50 lowers it by
  // 0.5 and one of 5 raises it by 0.5, within 0 to 1, while 20 leaves it as it is. The counts run
  // from 35 / 53 at level 0 to 40 / 90 at level 1; halfway lies 37.5 / 71.5, rounded to 38 / 72,
  // and the shift makes it 37 / 73.
  for (const Step& step : {Step{50, 0.5f, 37, 73}, Step{50, 0.0f, 35, 53}, Step{80, 0.0f, 35, 53},
                           Step{5, 0.5f, 37, 73}, Step{5, 1.0f, 40, 90}, Step{20, 1.0f, 40, 90},
                           Step{-100, 1.0f, 40, 90}}) {
    tracker.adaptToRuntime(step.runtime);
    EXPECT_FLOAT_EQ(tracker.workLevel, step.workLevel) << step.runtime;
    EXPECT_EQ(tracker.coarsePointCount, step.coarse);
    EXPECT_EQ(tracker.finePointCount, step.fine);
    EXPECT_EQ(tracker.coarseSearchRadius, 5);
    EXPECT_FLOAT_EQ(tracker.motionBias, -0.5f);
  }
}

TEST(PatchTrackerAdaptation, NothingChangesBeforeTheFifthFrameOrWithoutDynamicConfig) {
  for (const bool dynamic : {true, false}) {
    ImageTrackerConfiguration settings = builtIn();
    settings.USE_DYNAMIC_CONFIG = dynamic;
    PatchTracker tracker(kPatchTracker, 1, "t_1", 1, 1, settings);
    // Each case blocks the adaptation by one condition alone: frame 4 is too early although the
    // switch is on, and frame 50 is late enough but the switch is off.
    tracker.frameCount = dynamic ? 4 : 50;
    tracker.adaptToRuntime(50.0f);
    EXPECT_EQ(tracker.workLevel, 1.0f);
    EXPECT_EQ(tracker.coarsePointCount, 40);
    EXPECT_EQ(tracker.finePointCount, 90);
  }
}

TEST(PatchTrackerAdaptation, FastMotionMovesPointsToTheCoarseStage) {
  ImageTrackerConfiguration settings = builtIn();
  settings.USE_DYNAMIC_CONFIG = true;
  PatchTracker tracker(kPatchTracker, 1, "t_1", 1, 1, settings);
  tracker.frameCount = 5;
  // Constant fast motion: 0.2 along x at depth 2 per frame.
  Pose pose(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 1.0f));
  for (int i = 0; i < 10; ++i) {
    // Prediction and update alternate as in normal tracking, so the model sees ten equal steps and
    // settles on a steady motion.
    tracker.motionModel.predict(pose, 0, 1);
    pose = Pose(TooN::SO3<float>(), pose.get_translation() + TooN::makeVector(0.2f, 0.0f, 0.0f));
    tracker.motionModel.update(pose);
  }
  ASSERT_GT(tracker.motionModel.averageMotion(), 0.08);
  // The middle level leaves room in both ranges. At level 0 or 1 one of the counts already sits at
  // its limit, and no point could be moved.
  tracker.workLevel = 0.5f;
  // A runtime of 20 keeps the level, so the change in the counts comes from the motion alone.
  tracker.adaptToRuntime(20.0f);
  EXPECT_FLOAT_EQ(tracker.motionBias, 0.5f);
  // 38 / 72 before the shift of (int)(5 * 0.5 * 0.5) = 1 point.
  EXPECT_EQ(tracker.coarsePointCount, 39);
  EXPECT_EQ(tracker.finePointCount, 71);
}

TEST_F(PlanarScene, MaskOfOwnQuadrilateralDoesNotObstructAnotherTrackersPointsDo) {
  auto tracker = startedTracker();
  ASSERT_TRUE(track(*tracker, 0, 10));
  Layer<unsigned char> mask(kWidth, kHeight);
  // The low five bits of the value name the tracker and the higher bits say what was painted: 39
  // is 32 + 7, so the tag is 7.
  tracker->paintTrackingMask(camera, mask, 32 + 7);
  EXPECT_EQ(tracker->maskTag, 7);
  const Image<unsigned char> painted(mask);
  // The centre of the target lies inside the quadrilateral, or under a point square.
  const int centre = painted.row(kHeight / 2)[kWidth / 2];
  EXPECT_TRUE(centre == 224 + 7 || centre == 32 + 7 || centre == 64 + 7) << centre;

  struct Case {
    int value;
    bool obstructed;
  };
  // Values below 32 carry a tag but no paint, so 31 does not obstruct. From 32 on, a tag other
  // than 7 obstructs whatever the higher bits are: 70 is 64 + 6 and belongs to tracker 6.
  for (const Case& c :
       {Case{224 + 7, false}, Case{32 + 7, false}, Case{64 + 7, false}, Case{0, false},
        Case{31, false}, Case{32 + 8, true}, Case{224 + 3, true}, Case{64 + 6, true}}) {
    Layer<unsigned char> uniform(kWidth, kHeight);
    std::memset(uniform.data, c.value, static_cast<std::size_t>(kWidth * kHeight));
    const int before = tracker->finePoints.front()->trackingCount;
    tracker->postProcess(uniform);
    EXPECT_EQ(tracker->obstructed, c.obstructed) << c.value;
    if (c.obstructed) {
      // While another target covers this one, the reliability counts are frozen, so points are not
      // marked down for being hidden.
      EXPECT_EQ(tracker->finePoints.front()->trackingCount, before);
    }
  }
}

TEST_F(PlanarScene, TargetLeavingTheImageIsObstructedAndKeepsItsCounters) {
  auto tracker = startedTracker();
  ASSERT_TRUE(track(*tracker, 0, 10));
  // Shift the pose so that the projected target's left edge lies one pixel left of the image.
  tracker->targetCorners.clear();
  // Called here for its side effect: with the corner list emptied, it projects the corners anew
  // for the current pose, and the loop below reads them.
  const float area = tracker->projectedTargetArea();
  EXPECT_GT(area, 1000.0f);
  float left = 1e9f;
  for (const PlanePoint& corner : tracker->targetCorners) left = std::min(left, corner[0]);
  const float depth = (tracker->currentPose * TooN::makeVector(-0.5f, 0.0f, 1.0f))[2];
  // Moves the target by -(left + 1) pixels, converted to a distance at the depth of the left edge.
  // With the edge at 150 the shift is -151 pixels, which puts it at -1.
  tracker->currentPose =
      Pose(TooN::SO3<float>(), TooN::makeVector(-(left + 1.0f) * depth / kFocal, 0.0f, 0.0f)) *
      tracker->currentPose;
  // The stored corners belong to the pose before the shift. If they stayed, the target would still
  // appear to lie inside the image.
  tracker->targetCorners.clear();
  std::vector<int> counts;
  for (const TrackingPoint* point : tracker->finePoints) counts.push_back(point->trackingCount);
  tracker->postProcess(Layer<unsigned char>(kWidth, kHeight));
  EXPECT_TRUE(tracker->obstructed);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(tracker->finePoints[i]->trackingCount, counts[i]);
  }
}

TEST_F(PlanarScene, StatisticsRecordPointListAndReferenceInformation) {
  auto tracker = startedTracker();
  ASSERT_TRUE(track(*tracker, 0, 10));
  InternalStats::StatsCollection statistics;
  tracker->writeStatistics(statistics);
  // Written twice on purpose: the per-frame record is added each time, giving two, while the
  // reference information below is stored once per target.
  tracker->writeStatistics(statistics);
  ASSERT_EQ(statistics.frameData.size(), 1u);
  ASSERT_EQ(statistics.frameData.back().targets2d.size(), 2u);
  const InternalStats::TargetStats_2d& record = statistics.frameData.back().targets2d.front();
  EXPECT_EQ(record.idString, "coffee");
  EXPECT_EQ(record.uniqueID, 1);
  EXPECT_EQ(record.valid, 1);
  EXPECT_EQ(record.attemptedFine, static_cast<int>(tracker->finePoints.size()));
  EXPECT_GT(record.inlierFine, 20);
  EXPECT_LE(record.inlierFine, record.foundFine);
  EXPECT_TRUE(record.coarseTrackingGood);
  EXPECT_EQ(record.trackerRuntime, 0.0);
  EXPECT_EQ(record.defaultCameraModel[0], kFocal);
  EXPECT_EQ(record.defaultCameraModel[2], kWidth / 2.0);
  ASSERT_EQ(record.pose.size(), 7u);
  // The pose is stored as the translation in elements 0 to 2, followed by a quaternion in elements
  // 3 to 6.
  EXPECT_NEAR(record.pose[2], tracker->currentPose.get_translation()[2], 1e-6);
  const double quaternionNorm = record.pose[3] * record.pose[3] + record.pose[4] * record.pose[4] +
                                record.pose[5] * record.pose[5] + record.pose[6] * record.pose[6];
  EXPECT_NEAR(quaternionNorm, 1.0, 1e-5);

  // The key is the target name followed by the tracker's unique number, 1. The list has the size
  // of one write, so the second call replaced it instead of adding to it.
  const std::vector<DebugPoint> points = debugPointRegistry().copyOf("coffee1");
  ASSERT_EQ(points.size(), tracker->coarsePoints.size() + tracker->finePoints.size());
  // Coarse points come first with stage 1, then fine points with stage 0.
  EXPECT_EQ(points.front().stage, 1);
  EXPECT_EQ(points.back().stage, 0);
  EXPECT_EQ(points.back().index, tracker->finePoints.back()->modelPointIndex);
  EXPECT_EQ(points.back().worldZ, 1.0f);

  ASSERT_EQ(statistics.refInfoEntries.size(), 1u);
  const InternalStats::RefInfoEntry& entry = statistics.refInfoEntries.front();
  EXPECT_EQ(entry.idString, "coffee");
  EXPECT_EQ(entry.refInfo2d.targetWidth, 180);
  EXPECT_EQ(entry.refInfo2d.entryType, 0);
  ASSERT_EQ(entry.refInfo2d.points.size(), model->points.size());
  EXPECT_EQ(entry.refInfo2d.points[3].x, model->points[3][0]);
}

// A still frame tracked from the true pose: the points, matched on the half-size level at this
// scale, and the target's corners stay where the truth puts them (a half-level-pixel term in
// the match's level-to-frame mapping once shifted both by a whole frame pixel).
TEST_F(PlanarScene, MatchesOnAReducedLevelCarryNoOffset) {
  auto tracker = startedTracker();
  const Pose still = truth(0);
  const KeyFrame frame = frameAt(still);
  const Matrix3x3f truthHomography =
      PatchTracker::imageFromTarget(still, camera, target.width, target.height);
  // The same image three times from its true pose, so neither motion nor prediction can explain an
  // offset in the matches.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tracker->processFrame(makeMultiFrame(frame))) << i;

  double sumX = 0.0, sumY = 0.0;
  int found = 0;
  int reduced = 0;
  for (const TrackingPoint* point : tracker->finePoints) {
    if (!point->found) continue;
    double x = 0.0, y = 0.0;
    transformPointByHomography(truthHomography, double(point->interestPoint.coordsPixel[0]),
                               double(point->interestPoint.coordsPixel[1]), x, y);
    // Signed differences are summed, so random matching errors cancel out while a constant offset
    // remains in the mean.
    sumX += point->pixFound[0] - x;
    sumY += point->pixFound[1] - y;
    ++found;
    reduced += point->sceneLevel > 0 ? 1 : 0;
  }
  ASSERT_GT(found, 20);
  // Most matches must come from a reduced level; otherwise the mapping from level to frame pixels
  // would hardly be exercised.
  EXPECT_GT(reduced, found / 2);
  EXPECT_LT(std::abs(sumX / found), 0.3);
  EXPECT_LT(std::abs(sumY / found), 0.3);

  const Matrix3x3f estimated =
      PatchTracker::imageFromTarget(tracker->currentPose, camera, target.width, target.height);
  double meanX = 0.0, meanY = 0.0;
  for (const auto& [u, v] : {std::array<double, 2>{0.0, 0.0},
                             {1.0 * target.width, 0.0},
                             {1.0 * target.width, 1.0 * target.height},
                             {0.0, 1.0 * target.height}}) {
    double ex = 0.0, ey = 0.0, tx = 0.0, ty = 0.0;
    transformPointByHomography(estimated, u, v, ex, ey);
    transformPointByHomography(truthHomography, u, v, tx, ty);
    // The signed corner errors are averaged too, so this measures a shift of the whole target and
    // not its size or rotation.
    meanX += (ex - tx) / 4.0;
    meanY += (ey - ty) / 4.0;
  }
  EXPECT_LT(std::hypot(meanX, meanY), 0.5) << meanX << ", " << meanY;
}

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

using namespace patch_tracker_test;

// A steep view, then the camera turns away faster than the motion model predicts (blurred
// frames over a photograph): most of the searched points find nothing, and the few chance
// matches once fitted a pose tens of pixels off that was reported as tracked. The tracker
// must follow the target or lose it.
TEST(PatchTrackerFastExit, TargetTurnedOutOfThePredictionIsLostNotMisplaced) {
  constexpr int kW = 640;
  constexpr int kH = 480;
  constexpr int kStill = 12;
  const Layer<unsigned char> target = targetImage("chelsea.png", 384, 256);
  const Model2d model = planarModel(target, "chelsea");
  const CameraModel_<float> camera = pinholeCamera(kW, kH, 560.0f);
  const Layer<unsigned char> background = targetImage("astronaut.png", kW, kH);
  // Turns to 0.6 rad off the target's normal, then pans with growing steps.
  const auto truth = [](int i) {
    const double a = 0.6 * std::min(1.0, i / static_cast<double>(kStill));
    const double k = std::max(0, i - kStill);
    // The step grows by 0.07 each frame: 0.07, 0.21, 0.42, up to 1.96 for the last frame, where k
    // is 7.
    const double pan = 0.07 * k * (k + 1) / 2;
    // The eye stays fixed once the angle is reached, and the point looked at slides at right
    // angles to the viewing direction. At a pan of 1.96 and a distance of 1.4 the camera has
    // turned by about 54 degrees.
    return lookAtPose(TooN::makeVector(1.4 * std::sin(a), 0.05, 1.0 - 1.4 * std::cos(a)),
                      TooN::makeVector(pan * std::cos(a), 0.0, 1.0 + pan * std::sin(a)), 0.0);
  };
  PatchTracker tracker(kPatchTracker, 3, "chelsea_1", 1, 3, builtIn(), {});
  InitResult init;
  init.model = model;
  init.pose = truth(0);
  tracker.start(camera, init);
  std::mt19937 rng(8);
  Layer<unsigned char> mask(kW, kH);
  int tracked = 0;
  for (int i = 0; i < kStill + 8; ++i) {
    Layer<unsigned char> image = renderPlanar(target, truth(i), camera, background);
    RenderEffects effects;
    effects.noiseSigma = 2.0;
    effects.blur = true;
    effects.tableNoise = true;
    applyEffects(image, effects, rng);
    const bool ok = tracker.processFrame(makeMultiFrame(makeKeyFrame(image, camera)));
    // The mask is cleared before painting, so marks from the previous frame cannot be read back as
    // current ones.
    std::fill(mask.data, mask.data + mask.width * mask.height, 0);
    tracker.paintTrackingMask(camera, mask, 3);
    tracker.postProcess(mask);
    // The run ends at the first loss. Only frames reported as tracked are held to the corner limit
    // of 20 pixels.
    if (!ok) break;
    ++tracked;
    EXPECT_LT(cornerErrorPixels(tracker.currentPose, truth(i), camera, target.width, target.height),
              20.0)
        << "frame " << i;
  }
  // More than 12 frames means that the whole turn to the steep view was followed, so an early loss
  // is no way to pass. Fewer than 20 means that the target was given up during the pan.
  EXPECT_GT(tracked, kStill);
  EXPECT_LT(tracked, kStill + 8);
}

}  // namespace
}  // namespace velmar
